// The last 30 things that happened in this page, attached to problem
// reports. Kept in memory only; every line is scrubbed of tokens.
import { scrubText } from './scrub';

export const BREADCRUMB_LINES = 30;
const lines: string[] = [];

const two = (n: number): string => String(n).padStart(2, '0');

function valueText(v: unknown): string {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean' || typeof v === 'bigint') return String(v);
  try {
    return JSON.stringify(v) ?? String(v);
  } catch {
    return String(v);
  }
}

export function breadcrumb(name: string, props: Record<string, unknown> = {}, now: Date = new Date(), held?: readonly string[]): void {
  let line = `${two(now.getUTCHours())}:${two(now.getUTCMinutes())}:${two(now.getUTCSeconds())}.${String(now.getUTCMilliseconds()).padStart(3, '0')} ${name}`;
  for (const [k, v] of Object.entries(props)) {
    if (v === null || v === undefined || v === '') continue;
    line += ` ${k}=${valueText(v).slice(0, 80)}`;
  }
  lines.push(scrubText(line, held));
  if (lines.length > BREADCRUMB_LINES) lines.splice(0, lines.length - BREADCRUMB_LINES);
}

export function breadcrumbText(): string {
  return lines.join('\n');
}

/** For tests. */
export function resetBreadcrumbs(): void {
  lines.length = 0;
}
