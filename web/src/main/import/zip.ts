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
  const stream = new Blob([data as BlobPart]).stream().pipeThrough(new DecompressionStream('deflate-raw'));
  const reader = stream.getReader();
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

/** Fails with "notzip" when no end record is found. */
export async function readZip(b: Uint8Array): Promise<ZipRead> {
  const end = findEnd(b);
  if (end < 0) throw new Error('notzip');
  const view = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const count = Math.min(view.getUint16(end + 10, true), MAX_ENTRIES);
  let at = view.getUint32(end + 16, true);
  const out: ZipRead = { files: [], skipped: 0, problems: [] };
  let total = 0;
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
    if (flags & 1) {
      out.problems.push({ path, why: 'encrypted' });
      continue;
    }
    if (method !== 0 && method !== 8) {
      out.problems.push({ path, why: 'method' });
      continue;
    }
    const claimed = method === 0 ? Math.max(packed, plain) : plain;
    if (claimed > ENTRY_LIMIT || total + claimed > TOTAL_LIMIT) {
      out.problems.push({ path, why: 'toobig' });
      continue;
    }
    if (local + 30 > b.length || view.getUint32(local, true) !== LOCAL) {
      out.problems.push({ path, why: 'broken' });
      continue;
    }
    const start = local + 30 + view.getUint16(local + 26, true) + view.getUint16(local + 28, true);
    if (start + packed > b.length) {
      out.problems.push({ path, why: 'broken' });
      continue;
    }
    const data = b.subarray(start, start + packed);
    const limit = Math.min(ENTRY_LIMIT, TOTAL_LIMIT - total);
    let bytes: Uint8Array;
    if (method === 0) {
      if (data.length > limit) {
        out.problems.push({ path, why: 'toobig' });
        continue;
      }
      bytes = data;
    } else {
      try {
        bytes = await inflateRaw(data, limit);
      } catch (err) {
        out.problems.push({ path, why: err instanceof TooBig ? 'toobig' : 'broken' });
        continue;
      }
    }
    total += bytes.length;
    out.files.push({ path, bytes });
  }
  return out;
}
