// Export tables of other notes applications: one meeting per row that holds
// a transcript, written out as a Markdown transcript.

/** Rows of a CSV text: double-quote quoting, commas, LF / CR / CR LF; blank rows dropped. */
export function parseCsv(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let cell = '';
  let quoted = false;
  let i = 0;
  const endRow = (): void => {
    row.push(cell);
    if (!(row.length === 1 && row[0] === '')) rows.push(row);
    row = [];
    cell = '';
  };
  while (i < text.length) {
    const c = text[i];
    if (quoted) {
      if (c === '"') {
        if (text[i + 1] === '"') {
          cell += '"';
          i += 2;
          continue;
        }
        quoted = false;
      } else cell += c;
      i++;
      continue;
    }
    if (c === '"') quoted = true;
    else if (c === ',') {
      row.push(cell);
      cell = '';
    } else if (c === '\r' || c === '\n') {
      endRow();
      if (c === '\r' && text[i + 1] === '\n') i++;
    } else cell += c;
    i++;
  }
  if (cell !== '' || row.length > 0) endRow();
  return rows;
}

export interface Transcript {
  name: string;
  text: string;
}

const TITLE = ['title', 'name', 'note title', 'meeting'];
const DATE = ['date', 'created', 'created at', 'created_at', 'start', 'start time', 'meeting date'];

const collapse = (s: string): string => s.replace(/\s+/g, ' ').trim();

/** The transcripts of an export table; a table without a transcript column gives none. */
export function csvTranscripts(text: string): Transcript[] {
  const [head, ...body] = parseCsv(text);
  if (!head) return [];
  const cols = head.map((h) => h.trim().toLowerCase());
  const transcript = cols.findIndex((h) => h === 'transcript');
  if (transcript < 0) return [];
  const title = cols.findIndex((h) => TITLE.includes(h));
  const notes = cols.findIndex((h) => h.includes('summary') || h.includes('notes') || h.includes('enhanced'));
  const date = cols.findIndex((h) => DATE.includes(h));
  const out: Transcript[] = [];
  body.forEach((row, index) => {
    const said = row[transcript] ?? '';
    if (said.trim() === '') return;
    const t = title >= 0 ? collapse(row[title] ?? '') : '';
    const d = date >= 0 ? collapse(row[date] ?? '') : '';
    const n = notes >= 0 ? (row[notes] ?? '').trim() : '';
    const lines: string[] = [];
    if (t || d) {
      lines.push('---');
      if (t) lines.push(`title: ${t}`);
      if (d) lines.push(`date: ${d}`);
      lines.push('---', '');
    }
    if (n) lines.push(n, '');
    lines.push('## Transcript', '', said);
    out.push({ name: t ? `${t}.md` : `Granola ${index + 1}.md`, text: lines.join('\n') });
  });
  return out;
}
