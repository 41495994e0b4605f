// The notes editor of the all-day screen, over the day's notes draft. Each
// line carries the moment (epoch ms) it was begun, so that when the day
// places a meeting, the lines written during it go with it.
import { useEffect, useState } from 'preact/hooks';
import { draftOf, linesFromText, saveDraft, type Line } from '../../core/notes';
import { uiText } from '../../i18n/index';

/**
 * The day's lines after an edit. A line being typed in keeps the moment it
 * was begun (one old line turned into one new one); every other new line is
 * stamped now; lines left as they were keep theirs.
 */
export function dayLines(old: readonly Line[], text: string, now: number): Line[] {
  const next = linesFromText(old, text, now);
  const before = old.filter((l) => l.bookmark !== true);
  const after = next.filter((l) => l.bookmark !== true);
  if (before.length !== after.length) return next;
  const changed = after.flatMap((l, i) => (l.text !== before[i]!.text ? [i] : []));
  if (changed.length !== 1) return next;
  const i = changed[0]!;
  const was = before[i]!;
  if (was.at === null || after[i]!.at === null) return next;
  const keep = after[i]!;
  return next.map((l) => (l === keep ? { ...l, at: was.at } : l));
}

export interface DayNotesProps {
  /** The day's draft key; null until the day's start is known. */
  draftKey: string | null;
  now(): number;
  report(kind: string, err: unknown): void;
}

export function DayNotesEditor({ draftKey, now, report }: DayNotesProps) {
  const [text, setText] = useState('');
  const [lines, setLines] = useState<Line[]>([]);
  useEffect(() => {
    if (draftKey === null) return;
    const d = draftOf(draftKey);
    setText(d?.text ?? '');
    setLines(d?.timeline ?? []);
  }, [draftKey]);
  if (draftKey === null) return null;
  const onInput = (value: string): void => {
    const next = dayLines(lines, value, now());
    setText(value);
    setLines(next);
    try {
      saveDraft(draftKey, value, next);
    } catch (err) {
      report('notes_save', err);
    }
  };
  return (
    <div class="notes day-notes">
      <label class="sr-only" for="day-notes-text">
        {uiText('notesTab')}
      </label>
      <textarea
        id="day-notes-text"
        class="notes-text"
        value={text}
        placeholder={uiText('allDayNotesHint')}
        data-testid="day-notes"
        onInput={(e) => onInput((e.target as HTMLTextAreaElement).value)}
      />
    </div>
  );
}
