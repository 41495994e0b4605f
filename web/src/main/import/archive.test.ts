// Archives made at test time by Debian's zip and Python's zipfile, so the
// reader meets what real tools write, and crafted headers it must not trust.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { bareName, importMeetingId, readArchive } from './archive';
import { csvTranscripts, parseCsv } from './csv';
import { decodeText } from './text';
import { ENTRY_LIMIT, readZip } from './zip';

const root = mkdtempSync(join(tmpdir(), 'nupi-zip-'));
afterAll(() => rmSync(root, { recursive: true, force: true }));
let n = 0;

/** Files laid out in a folder, zipped by Debian's zip with the given flags. */
function zipOf(files: Record<string, string | Buffer>, flags: string[] = []): Uint8Array {
  const dir = join(root, `d${n++}`);
  for (const [name, body] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), body);
  }
  const out = join(root, `a${n++}.zip`);
  execFileSync('zip', ['-q', '-r', ...flags, out, '.'], { cwd: dir });
  return new Uint8Array(readFileSync(out));
}

/** Python's zipfile, for entries zip(1) will not write. */
function python(script: string): Uint8Array {
  const out = join(root, `p${n++}.zip`);
  execFileSync('/usr/bin/python3', ['-c', `import zipfile, sys\nout = sys.argv[1]\n${script}`, out]);
  return new Uint8Array(readFileSync(out));
}

const names = (r: { transcripts: Array<{ name: string }> }): string[] => r.transcripts.map((t) => t.name).sort();

describe('the ZIP reader', () => {
  it('reads stored and deflated entries as zip writes them', async () => {
    for (const flags of [['-0'], ['-9']]) {
      const z = zipOf({ 'call.txt': 'hello there\n'.repeat(50), 'notes/b.md': '# b' }, flags);
      const r = await readZip(z);
      expect(r.files.map((f) => [f.path, new TextDecoder().decode(f.bytes).length]).sort()).toEqual([
        ['call.txt', 600],
        ['notes/b.md', 3],
      ].sort());
    }
  });

  it('skips folders, macOS forks, dot files and other extensions; counts only the last', async () => {
    const z = zipOf({ 'a.txt': 'a', '__MACOSX/a.txt': 'x', '.hidden.md': 'h', 'in/.x.txt': 'h', 'pic.png': 'p', 'doc.pdf': 'p' });
    const fixed = python(`
with zipfile.ZipFile(out, 'w') as z:
    z.writestr('a.txt', 'a'); z.writestr('__MACOSX/a.txt', 'x'); z.writestr('.hidden.md', 'h')
    z.writestr('in/', ''); z.writestr('in/.x.txt', 'h'); z.writestr('pic.png', 'p'); z.writestr('doc.pdf', 'p')`);
    const r = await readZip(fixed);
    expect(r.files.map((f) => f.path)).toEqual(['a.txt']);
    expect(r.skipped).toBe(2);
    expect((await readZip(z)).skipped).toBe(2);
  });

  it('names encrypted, bzip2 and broken entries', async () => {
    const enc = zipOf({ 's.txt': 'secret' }, ['-e', '-P', 'pw']);
    expect((await readZip(enc)).problems).toEqual([{ path: 's.txt', why: 'encrypted' }]);
    const bz = zipOf({ 'b.txt': 'bzip two '.repeat(100) }, ['-Z', 'bzip2']);
    expect((await readZip(bz)).problems).toEqual([{ path: 'b.txt', why: 'method' }]);
    // The local header's signature overwritten.
    const bad = python(`
with zipfile.ZipFile(out, 'w') as z:
    z.writestr('ok.txt', 'fine'); z.writestr('bad.txt', 'broken')
data = bytearray(open(out, 'rb').read())
at = data.find(b'PK\\x03\\x04', 1)
data[at:at+4] = b'XXXX'
open(out, 'wb').write(bytes(data))`);
    const r = await readZip(bad);
    expect(r.files.map((f) => f.path)).toEqual(['ok.txt']);
    expect(r.problems).toEqual([{ path: 'bad.txt', why: 'broken' }]);
  });

  it('stops at 16 MiB whatever the header claims', async () => {
    const big = python(`
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('big.txt', b'a' * (17 * 1024 * 1024)); z.writestr('small.txt', 'fits')`);
    const honest = await readZip(big);
    expect(honest.problems).toEqual([{ path: 'big.txt', why: 'toobig' }]);
    expect(honest.files.map((f) => f.path)).toEqual(['small.txt']);
    // The same archive with the central directory claiming 1 KiB.
    const lying = python(`
import struct
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('big.txt', b'a' * (17 * 1024 * 1024))
data = bytearray(open(out, 'rb').read())
at = data.rfind(b'PK\\x01\\x02')
data[at+24:at+28] = struct.pack('<I', 1024)
open(out, 'wb').write(bytes(data))`);
    const r = await readZip(lying);
    expect(r.problems).toEqual([{ path: 'big.txt', why: 'toobig' }]);
    expect(r.files).toEqual([]);
    expect(ENTRY_LIMIT).toBe(16 * 1024 * 1024);
  });

  it('reads at most 5,000 directory entries', async () => {
    const many = python(`
with zipfile.ZipFile(out, 'w') as z:
    for i in range(5001): z.writestr(f'{i}.txt', str(i))`);
    const r = await readZip(many);
    expect(r.files.length).toBe(5000);
    expect(r.files.at(-1)?.path).toBe('4999.txt');
  });

  it('answers "notzip" without an end record', async () => {
    await expect(readZip(new TextEncoder().encode('PK\x03\x04 but nothing more'))).rejects.toThrow('notzip');
  });
});

describe('archives', () => {
  it('files a transcript but not its summary beside it', async () => {
    const z = zipOf({
      'm/Standup 2024-05-01.txt': 'we talked',
      'm/Standup 2024-05-01 summary.txt': 'short',
      'other/Standup 2024-05-01 - Summary.md': 'no transcript in this folder',
      'q/Planning_transcript.txt': 'planning text',
      'q/Planning (summary).md': 'plan summary',
    });
    expect(names(await readArchive('x.zip', z))).toEqual(['Planning_transcript.txt', 'Standup 2024-05-01 - Summary.md', 'Standup 2024-05-01.txt']);
    expect(bareName('Planning (summary).md')).toBe(bareName('Planning_transcript.txt'));
  });

  it('reads CSV files, entries and UTF-16 with byte-order marks', async () => {
    const csv = 'Title,Transcript,Summary\n"Weekly, sync","he said ""hi""",notes here\r\n,,\nNo text,,x\n';
    const le = execFileSync('iconv', ['-f', 'UTF-8', '-t', 'UTF-16LE'], { input: csv });
    const be = execFileSync('iconv', ['-f', 'UTF-8', '-t', 'UTF-16BE'], { input: csv });
    for (const bytes of [Buffer.concat([Buffer.from([0xff, 0xfe]), le]), Buffer.concat([Buffer.from([0xfe, 0xff]), be]), Buffer.from(`\ufeff${csv}`)]) {
      const r = await readArchive('export.csv', new Uint8Array(bytes));
      expect(r.transcripts).toEqual([{ name: 'Weekly, sync.md', text: '---\ntitle: Weekly, sync\n---\n\nnotes here\n\n## Transcript\n\nhe said "hi"' }]);
    }
    const z = zipOf({ 'granola.csv': 'transcript\nfirst\nsecond\n' });
    expect((await readArchive('g.zip', z)).transcripts.map((t) => t.name)).toEqual(['Granola 1.md', 'Granola 2.md']);
  });

  it('fails the cases with their codes', async () => {
    await expect(readArchive('a.zip', new TextEncoder().encode('plain text'))).rejects.toThrow('notzip');
    await expect(readArchive('a.csv', new TextEncoder().encode('title,notes\na,b\n'))).rejects.toThrow('noexports');
    await expect(readArchive('a.zip', zipOf({ 'x.png': 'p' }))).rejects.toThrow('noexports');
  });
});

describe('CSV', () => {
  it.each([
    ['a,b\nc,d', [['a', 'b'], ['c', 'd']]],
    ['a\r\nb\rc\n', [['a'], ['b'], ['c']]],
    ['"x\ny",z\n\n\n', [['x\ny', 'z']]],
    ['"a""b",', [['a"b', '']]],
  ])('%j', (text, rows) => expect(parseCsv(text)).toEqual(rows));

  it('takes the optional columns by their names and collapses front-matter whitespace', () => {
    const t = csvTranscripts(' Meeting ,Created At,Enhanced Notes,TRANSCRIPT\n  Q3   plan ,2024-05-01  10:00,,words\n');
    expect(t).toEqual([{ name: 'Q3 plan.md', text: '---\ntitle: Q3 plan\ndate: 2024-05-01 10:00\n---\n\n## Transcript\n\nwords' }]);
  });
});

describe('text and ids', () => {
  it('decodes without a mark as UTF-8', () => {
    expect(decodeText(new TextEncoder().encode('Grüße'))).toBe('Grüße');
  });

  it('names the meeting as an independent SHA-256 does', async () => {
    const account = 'acct_42';
    const text = 'Line one\nÜber zwei';
    const h = createHash('sha256').update(`nupi-import\n${account}\n${text}`).digest();
    h[6] = (h[6]! & 0x0f) | 0x80;
    h[8] = (h[8]! & 0x3f) | 0x80;
    const hex = h.subarray(0, 16).toString('hex');
    const want = `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
    expect(await importMeetingId(account, text)).toBe(want);
    expect(want).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-8[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});
