// Reads the text entries of a ZIP archive: the central directory walked
// from its end record, each entry checked against its local header, raw
// deflate inflated by the page's own decompressor. Sizes in the headers are
// not trusted: output is counted while inflating and cut at the limits.

export const MAX_ENTRIES = 5_000;
export const ENTRY_LIMIT = 16 * 1024 * 1024;
export const TOTAL_LIMIT = 256 * 1024 * 1024;

export const TEXT_EXTENSIONS = ['txt', 'md', 'markdown', 'srt', 'vtt', 'csv'] as const;

export type EntryProblem = 'encrypted' | 'method' | 'broken' | 'toobig';

export interface ZipFile {
  /** Full name inside the archive, folders included. */
  path: string;
  bytes: Uint8Array;
}

export interface ZipRead {
  files: ZipFile[];
  /** Entries left out by their extension. */
  skipped: number;
  problems: Array<{ path: string; why: EntryProblem }>;
}

const EOCD = 0x06054b50;
const CENTRAL = 0x02014b50;
const LOCAL = 0x04034b50;

export function looksLikeZip(b: Uint8Array): boolean {
  return b.length >= 4 && b[0] === 0x50 && b[1] === 0x4b && b[2] === 3 && b[3] === 4;
}

export function extensionOf(name: string): string {
  const file = name.slice(name.lastIndexOf('/') + 1);
  const dot = file.lastIndexOf('.');
  return dot > 0 ? file.slice(dot + 1).toLowerCase() : '';
}

/** Where the end-of-central-directory record starts, or -1. */
export function findEnd(b: Uint8Array): number {
  const view = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const last = b.length - 22;
  const first = Math.max(0, last - 65_535);
  for (let at = last; at >= first; at--) {
    if (view.getUint32(at, true) === EOCD) return at;
  }
  return -1;
}

class TooBig extends Error {}

/**
 * Inflates raw deflate, counting the output. Throws TooBig once more than
 * `limit` bytes came out (the stream is cancelled there), and the
 * decompressor's error for corrupt data.
 */
export async function inflateRaw(data: Uint8Array, limit: number): Promise<Uint8Array> {
  const ds = new DecompressionStream('deflate-raw');
  const writer = ds.writable.getWriter();
  // Written whole and closed; a corrupt stream fails the reads below.
  writer.write(data as Uint8Array<ArrayBuffer>).catch(() => {});
  writer.close().catch(() => {});
  const reader = ds.readable.getReader();
  const parts: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.length;
    if (size > limit) {
      await reader.cancel().catch(() => {});
      throw new TooBig();
    }
    parts.push(value);
  }
  const out = new Uint8Array(size);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function wanted(name: string): 'folder' | 'hidden' | 'other' | 'text' {
  if (name.endsWith('/')) return 'folder';
  if (name.startsWith('__MACOSX/')) return 'hidden';
  const file = name.slice(name.lastIndexOf('/') + 1);
  if (file.startsWith('.')) return 'hidden';
  return (TEXT_EXTENSIONS as readonly string[]).includes(extensionOf(name)) ? 'text' : 'other';
}

const utf8 = new TextDecoder('utf-8');

/** A text entry that passed the directory's checks, not yet read. */
export interface ZipEntry {
  path: string;
  method: number;
  /** Where the entry's data starts and its length in the archive. */
  start: number;
  packed: number;
}

export interface ZipListing {
  entries: ZipEntry[];
  skipped: number;
  problems: Array<{ path: string; why: EntryProblem }>;
}

/** Output still allowed across the whole archive. */
export interface Budget {
  left: number;
}

export const newBudget = (): Budget => ({ left: TOTAL_LIMIT });

/**
 * Walks the central directory; nothing is inflated. Fails with "notzip"
 * when no end record is found.
 */
export function listZip(b: Uint8Array): ZipListing {
  const end = findEnd(b);
  if (end < 0) throw new Error('notzip');
  const view = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const count = Math.min(view.getUint16(end + 10, true), MAX_ENTRIES);
  let at = view.getUint32(end + 16, true);
  const out: ZipListing = { entries: [], skipped: 0, problems: [] };
  let claimedTotal = 0;
  for (let i = 0; i < count; i++) {
    if (at + 46 > b.length || view.getUint32(at, true) !== CENTRAL) break;
    const flags = view.getUint16(at + 8, true);
    const method = view.getUint16(at + 10, true);
    const packed = view.getUint32(at + 20, true);
    const plain = view.getUint32(at + 24, true);
    const nameLen = view.getUint16(at + 28, true);
    const extraLen = view.getUint16(at + 30, true);
    const commentLen = view.getUint16(at + 32, true);
    const local = view.getUint32(at + 42, true);
    const path = utf8.decode(b.subarray(at + 46, Math.min(b.length, at + 46 + nameLen)));
    at += 46 + nameLen + extraLen + commentLen;

    const kind = wanted(path);
    if (kind === 'folder' || kind === 'hidden') continue;
    if (kind === 'other') {
      out.skipped++;
      continue;
    }
    const problem = (why: EntryProblem): void => void out.problems.push({ path, why });
    if (flags & 1) {
      problem('encrypted');
      continue;
    }
    if (method !== 0 && method !== 8) {
      problem('method');
      continue;
    }
    const claimed = method === 0 ? Math.max(packed, plain) : plain;
    if (claimed > ENTRY_LIMIT || claimedTotal + claimed > TOTAL_LIMIT) {
      problem('toobig');
      continue;
    }
    if (local + 30 > b.length || view.getUint32(local, true) !== LOCAL) {
      problem('broken');
      continue;
    }
    const start = local + 30 + view.getUint16(local + 26, true) + view.getUint16(local + 28, true);
    if (start + packed > b.length) {
      problem('broken');
      continue;
    }
    claimedTotal += claimed;
    out.entries.push({ path, method, start, packed });
  }
  return out;
}

/** One entry's bytes; throws "toobig" or "broken". The budget shrinks by what came out. */
export async function readEntry(b: Uint8Array, e: ZipEntry, budget: Budget): Promise<Uint8Array> {
  const data = b.subarray(e.start, e.start + e.packed);
  const limit = Math.min(ENTRY_LIMIT, budget.left);
  let bytes: Uint8Array;
  if (e.method === 0) {
    if (data.length > limit) throw new Error('toobig');
    bytes = data;
  } else {
    try {
      bytes = await inflateRaw(data, limit);
    } catch (err) {
      throw new Error(err instanceof TooBig ? 'toobig' : 'broken');
    }
  }
  budget.left -= bytes.length;
  return bytes;
}

/** Every text entry read at once (the small archives of the tests and tools). */
export async function readZip(b: Uint8Array): Promise<ZipRead> {
  const list = listZip(b);
  const out: ZipRead = { files: [], skipped: list.skipped, problems: [...list.problems] };
  const budget = newBudget();
  for (const e of list.entries) {
    try {
      out.files.push({ path: e.path, bytes: await readEntry(b, e, budget) });
    } catch (err) {
      out.problems.push({ path: e.path, why: (err as Error).message as EntryProblem });
    }
  }
  return out;
}
