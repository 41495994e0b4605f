// Summary and transcript text from the server, parsed into blocks and built
// as elements. Nothing here is ever parsed as HTML: every piece of server
// text ends up in a text node.
import { fillPlaceholders, uiText } from '../i18n/index';

export type Span =
  | { kind: 'text'; text: string }
  | { kind: 'bold'; text: string }
  | { kind: 'at'; text: string; seconds: number }
  | { kind: 'thought'; id: string; question: boolean };

export type Block = { kind: 'list'; items: Span[][] } | { kind: 'h'; spans: Span[] } | { kind: 'p'; spans: Span[] };

export type SpeakerNames = Readonly<Record<string, string | null | undefined>> | ReadonlyMap<string, string>;

export interface RenderOptions {
  /** Seeks the player; without it stamps are plain chips. */
  seek?: ((seconds: number) => void) | null;
  names?: SpeakerNames | null;
  /** Renders a text piece (e.g. to mark speaker names); default: a text node. */
  text?: ((text: string) => Node) | null;
  thought?: ((span: { id: string; question: boolean }) => Node | null) | null;
  seekable?: ((seconds: number) => boolean) | null;
}

const notYet = (what: string): never => {
  throw new Error(`${what}: not yet`);
};

export function parseSummary(text: string): Block[] {
  return notYet(`parseSummary ${text.length}`);
}

/** The stamp's seconds, or null when it is not a stamp. */
export function stampSeconds(stamp: string): number | null {
  return notYet(`stampSeconds ${stamp}`);
}

export function renderSummary(
  text: string,
  seek?: RenderOptions['seek'],
  names?: RenderOptions['names'],
  textRenderer?: RenderOptions['text'],
  thoughtRenderer?: RenderOptions['thought'],
  seekable?: RenderOptions['seekable'],
  doc: Document = document,
): DocumentFragment {
  return notYet(`renderSummary ${text.length} ${typeof seek} ${typeof names} ${typeof textRenderer} ${typeof thoughtRenderer} ${typeof seekable} ${typeof doc}`);
}

export function renderTranscript(text: string, names?: SpeakerNames | null, doc: Document = document): DocumentFragment {
  return notYet(`renderTranscript ${text.length} ${typeof names} ${typeof doc}`);
}

export function speakerName(label: string | null | undefined, names?: SpeakerNames | null): string {
  return notYet(`speakerName ${label} ${typeof names}`);
}

export function replaceSpeakers(text: string, f: (label: string, n: number) => string): string {
  return notYet(`replaceSpeakers ${text} ${typeof f}`);
}

export function initials(name: string | null | undefined, fallback?: string | null): string {
  return notYet(`initials ${name} ${fallback}`);
}

export function escapeMarkdown(text: string): string {
  return notYet(`escapeMarkdown ${text}`);
}

void fillPlaceholders;
void uiText;
