// Take-out of a meeting's summary or transcript: the file names, and the
// copy or save with its usage event. A cancelled save says nothing.
import { page } from '../../core/page-links';
import { uiText } from '../../i18n/index';

export const NAME_LIMIT = 80;

// Device names some file systems and peers refuse as a base name.
const RESERVED = /^(con|prn|aux|nul|com\d|lpt\d)$/i;

/** A file's base name from a meeting title (without the extension). */
export function takeoutBase(title: string): string {
  let s = '';
  for (const ch of title) {
    const c = ch.codePointAt(0)!;
    s += c < 0x20 || c === 0x7f || '/\\:*?"<>|'.includes(ch) ? ' ' : ch;
  }
  s = s.replace(/\s+/g, ' ').replace(/^[.\s]+/, '');
  s = [...s].slice(0, NAME_LIMIT).join('');
  s = s.replace(/[.\s]+$/, '');
  if (RESERVED.test(s)) s += '_';
  return s === '' ? uiText('appName') : s;
}

export const summaryFileName = (title: string): string => `${takeoutBase(title)}.md`;
export const transcriptFileName = (title: string): string => `${takeoutBase(title)} — ${uiText('transcriptFile')}.md`;

export interface TakeoutPlatform {
  copyText(text: string): Promise<void>;
  /** Resolves false when the user cancelled the save dialog. */
  saveText?(name: string, text: string): Promise<boolean>;
}

export type TakeoutResult = 'done' | 'cancelled' | 'failed';

/**
 * Copies or saves a take-out. Success sends "summary_taken"; a cancelled
 * save is quiet; a failure is reported as "share" and answers the text the
 * screen shows.
 */
export async function takeOut(
  how: TakeoutPlatform,
  o: { action: 'copy' | 'download'; tab: 'summary' | 'transcript'; status: string; title: string; text: string },
): Promise<{ result: TakeoutResult; message: string | null }> {
  try {
    if (o.action === 'copy') await how.copyText(o.text);
    else {
      if (!how.saveText) throw new Error('this system cannot save files');
      const name = o.tab === 'summary' ? summaryFileName(o.title) : transcriptFileName(o.title);
      if (!(await how.saveText(name, o.text))) return { result: 'cancelled', message: null };
    }
  } catch (err) {
    page().report('share', err, { action: o.action, tab: o.tab });
    return { result: 'failed', message: uiText(o.action === 'copy' ? 'notCopied' : 'notSaved') };
  }
  page().usage('summary_taken', { tab: o.tab, status: o.status, action: o.action, chars: o.text.length });
  return { result: 'done', message: null };
}
