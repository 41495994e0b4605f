// The transcripts in an export archive: a ZIP of text files and tables, or
// a bare table.
import { csvTranscripts, type Transcript } from './csv';
import { decodeText } from './text';
import { extensionOf, listZip, looksLikeZip, newBudget, readEntry, type EntryProblem, type ZipEntry } from './zip';

export interface ArchiveRead {
  transcripts: Transcript[];
  skipped: number;
  problems: Array<{ path: string; why: EntryProblem }>;
}

const fileOf = (path: string): string => path.slice(path.lastIndexOf('/') + 1);
const folderOf = (path: string): string => path.slice(0, path.lastIndexOf('/') + 1);

/** A name's stem without the words and marks that tell a summary from its transcript. */
export function bareName(file: string): string {
  const dot = file.lastIndexOf('.');
  const stem = (dot > 0 ? file.slice(0, dot) : file).toLowerCase();
  return stem.replace(/summaries|summary|transcription|transcript/g, '').replace(/[\s_\-.()[\]{}<>]/g, '');
}

/** Summary files that sit beside the transcript they summarise. */
export function withoutSummaries<T extends { path: string }>(files: readonly T[]): T[] {
  return files.filter((f) => {
    const file = fileOf(f.path);
    if (!/summar/i.test(file)) return true;
    const bare = bareName(file);
    const folder = folderOf(f.path);
    return !files.some((o) => o !== f && folderOf(o.path) === folder && !/summar/i.test(fileOf(o.path)) && bareName(fileOf(o.path)) === bare);
  });
}

/**
 * An archive opened for filing: its transcripts counted, text files read
 * one at a time as they are asked for, so a large archive is never held
 * inflated in memory all at once (tables are read when opened: their rows
 * are counted).
 */
export interface OpenArchive {
  total: number;
  skipped: number;
  problems: Array<{ path: string; why: EntryProblem }>;
  /** The next transcript, or null after the last; calls are served in turn. */
  next(): Promise<Transcript | null>;
}

/**
 * Fails with "notzip" (bytes not a ZIP under another name than .csv) and
 * "noexports" (no transcript at all).
 */
export async function openArchive(name: string, bytes: Uint8Array): Promise<OpenArchive> {
  const queue: Array<Transcript | ZipEntry> = [];
  const problems: OpenArchive['problems'] = [];
  const budget = newBudget();
  let skipped = 0;
  if (looksLikeZip(bytes)) {
    const list = listZip(bytes);
    skipped = list.skipped;
    problems.push(...list.problems);
    for (const e of withoutSummaries(list.entries)) {
      if (extensionOf(e.path) !== 'csv') {
        queue.push(e);
        continue;
      }
      try {
        queue.push(...csvTranscripts(decodeText(await readEntry(bytes, e, budget))));
      } catch (err) {
        problems.push({ path: e.path, why: (err as Error).message as EntryProblem });
      }
    }
  } else if (extensionOf(name) === 'csv') {
    queue.push(...csvTranscripts(decodeText(bytes)));
  } else {
    throw new Error('notzip');
  }
  if (queue.length === 0) throw new Error('noexports');
  let at = 0;
  let lane: Promise<unknown> = Promise.resolve();
  const take = async (): Promise<Transcript | null> => {
    while (at < queue.length) {
      const item = queue[at++] as Transcript | ZipEntry;
      if (!('start' in item)) return item;
      try {
        return { name: fileOf(item.path), text: decodeText(await readEntry(bytes, item, budget)) };
      } catch (err) {
        out.total--;
        problems.push({ path: item.path, why: (err as Error).message as EntryProblem });
      }
    }
    return null;
  };
  const out: OpenArchive = {
    total: queue.length,
    skipped,
    problems,
    next() {
      const p = lane.then(take);
      lane = p.catch(() => {});
      return p;
    },
  };
  return out;
}

/** Every transcript of an archive at once. */
export async function readArchive(name: string, bytes: Uint8Array): Promise<ArchiveRead> {
  const a = await openArchive(name, bytes);
  const transcripts: Transcript[] = [];
  for (let t = await a.next(); t; t = await a.next()) transcripts.push(t);
  return { transcripts, skipped: a.skipped, problems: a.problems };
}

/**
 * The meeting an imported transcript becomes: SHA-256 of "nupi-import",
 * the account and the text, cut to a UUID, so a second import of the same
 * text by the same account names the same meeting.
 */
export async function importMeetingId(account: string, text: string): Promise<string> {
  const data = new TextEncoder().encode(`nupi-import\n${account}\n${text}`);
  const h = new Uint8Array(await crypto.subtle.digest('SHA-256', data)).slice(0, 16);
  h[6] = ((h[6] ?? 0) & 0x0f) | 0x80;
  h[8] = ((h[8] ?? 0) & 0x3f) | 0x80;
  const hex = [...h].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
