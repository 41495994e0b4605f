// What the native open dialog answered, as the import sees it.
import { textOf } from '../../core/page-links';
import { decodeText } from './text';
import { extensionOf } from './zip';

export const MEDIA_EXTENSIONS = ['m4a', 'aac', 'mp3', 'wav', 'flac', 'ogg', 'opus', 'webm'];
export const VIDEO_EXTENSIONS = ['mkv', 'mp4', 'm4v', 'mov', 'webm'];
export const EXPORT_EXTENSIONS = ['txt', 'md', 'markdown', 'srt', 'vtt', 'zip', 'csv'];

const AUDIO_MIME: Record<string, string> = {
  m4a: 'audio/mp4',
  mp4: 'audio/mp4',
  aac: 'audio/aac',
  mp3: 'audio/mpeg',
  wav: 'audio/wav',
  flac: 'audio/flac',
  ogg: 'audio/ogg',
  opus: 'audio/ogg',
  webm: 'audio/webm',
};
const VIDEO_MIME: Record<string, string> = {
  mkv: 'video/x-matroska',
  mp4: 'video/mp4',
  m4v: 'video/mp4',
  mov: 'video/quicktime',
  webm: 'video/webm',
};

export const NO_NAME = 'the chosen export arrived without its name';

/** Error codes the import shows with a message of their own. */
export const IMPORT_CODES = ['empty', 'badtype', 'toobig', 'nosound', 'notzip', 'noexports'] as const;
export type ImportCode = (typeof IMPORT_CODES)[number] | 'video-import-unavailable';

export function codeOf(err: unknown): ImportCode | null {
  const t = textOf(err);
  if ((IMPORT_CODES as readonly string[]).includes(t)) return t as ImportCode;
  if (t.includes('video-import-unavailable')) return 'video-import-unavailable';
  return null;
}

export type Picked =
  | { kind: 'media'; audio: string; name: string; mime: string; video: boolean; bytes: number; temporary: boolean }
  | { kind: 'text'; name: string; mime: 'text/plain'; text: string; bytes: number }
  | { kind: 'archive'; name: string; mime: 'application/zip'; archive: Uint8Array; bytes: number };

/** Byte answers come as typed arrays, buffers or plain lists of numbers. */
export function bytesOf(v: unknown): Uint8Array | null {
  if (v instanceof Uint8Array) return v;
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  if (Array.isArray(v) && v.every((x) => typeof x === 'number')) return Uint8Array.from(v as number[]);
  return null;
}

/** The item of a pick answer; null for a cancelled pick. Throws the import's error texts. */
export function readPicked(answer: unknown): Picked | null {
  if (answer === null || answer === undefined) return null;
  const raw = bytesOf(answer);
  if (raw) {
    const lf = raw.indexOf(0x0a);
    if (lf < 0) throw new Error(NO_NAME);
    let name: unknown;
    try {
      name = JSON.parse(new TextDecoder().decode(raw.subarray(0, lf)));
    } catch {
      throw new Error(NO_NAME);
    }
    if (typeof name !== 'string' || name === '') throw new Error(NO_NAME);
    const body = raw.subarray(lf + 1);
    if (body.length === 0) throw new Error('empty');
    const ext = extensionOf(name);
    if (ext === 'zip' || ext === 'csv') return { kind: 'archive', name, mime: 'application/zip', archive: body, bytes: body.length };
    return { kind: 'text', name, mime: 'text/plain', text: decodeText(body), bytes: body.length };
  }
  if (typeof answer !== 'object') throw new Error('badtype');
  const r = answer as { path?: unknown; name?: unknown; bytes?: unknown; video?: unknown; temporary?: unknown };
  if (typeof r.path !== 'string' || r.path === '') throw new Error('badtype');
  const name = typeof r.name === 'string' && r.name !== '' ? r.name : r.path.slice(r.path.lastIndexOf('/') + 1);
  const bytes = typeof r.bytes === 'number' ? r.bytes : 0;
  if (bytes === 0) throw new Error('empty');
  const ext = extensionOf(name);
  const video = r.video === true;
  const mime = (video ? VIDEO_MIME : AUDIO_MIME)[ext];
  if (!mime) throw new Error('badtype');
  return { kind: 'media', audio: r.path, name, mime, video, bytes, temporary: r.temporary === true };
}
