// The transcripts in an export archive: a ZIP of text files and tables, or
// a bare table.
import { csvTranscripts, type Transcript } from './csv';
import { decodeText } from './text';
import { extensionOf, looksLikeZip, readZip, type ZipFile, type ZipRead } from './zip';

export interface ArchiveRead {
  transcripts: Transcript[];
  skipped: number;
  problems: ZipRead['problems'];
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
export function withoutSummaries(files: readonly ZipFile[]): ZipFile[] {
  return files.filter((f) => {
    const file = fileOf(f.path);
    if (!/summar/i.test(file)) return true;
    const bare = bareName(file);
    const folder = folderOf(f.path);
    return !files.some((o) => o !== f && folderOf(o.path) === folder && !/summar/i.test(fileOf(o.path)) && bareName(fileOf(o.path)) === bare);
  });
}

/**
 * Fails with "notzip" (bytes not a ZIP under another name than .csv) and
 * "noexports" (no transcript at all).
 */
export async function readArchive(name: string, bytes: Uint8Array): Promise<ArchiveRead> {
  let read: ZipRead;
  if (looksLikeZip(bytes)) read = await readZip(bytes);
  else if (extensionOf(name) === 'csv') read = { files: [{ path: name, bytes }], skipped: 0, problems: [] };
  else throw new Error('notzip');
  const transcripts: Transcript[] = [];
  for (const f of withoutSummaries(read.files)) {
    const text = decodeText(f.bytes);
    if (extensionOf(f.path) === 'csv') transcripts.push(...csvTranscripts(text));
    else if (text.trim() !== '') transcripts.push({ name: fileOf(f.path), text });
  }
  if (transcripts.length === 0) throw new Error('noexports');
  return { transcripts, skipped: read.skipped, problems: read.problems };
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
