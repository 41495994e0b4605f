// One meeting: title, when and how long, speakers, and the summary,
// transcript and notes as tabs, with the take-out of summary and transcript.
// Server text becomes text nodes only.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { textOf } from '../../core/page-links';
import { draftOf, saveDraft, type Line } from '../../core/notes';
import { saveEdit } from '../notes-edits';
import { escapeMarkdown, renderSummary, renderTranscript, replaceSpeakers } from '../../core/summary';
import { fillPlaceholders, uiText } from '../../i18n/index';
import type { ScreenCtx } from './ctx';
import { FINAL, loadMeeting, type Meeting } from './data';
import { Icon } from './icons';
import { takeOut } from './takeout';
import { Built, Failed, Loading, MenuButton, ScreenHead, type MenuItem } from './ui';
import { lengthText, whenText } from './words';

type Tab = 'summary' | 'transcript' | 'notes';

/** Plain paragraphs, one per line, as text nodes. */
export function plainText(text: string, doc: Document = document): DocumentFragment {
  const f = doc.createDocumentFragment();
  for (const line of text.split('\n')) {
    if (line.trim() === '') continue;
    const p = doc.createElement('p');
    p.textContent = line;
    f.append(p);
  }
  return f;
}

function built(make: () => DocumentFragment, text: string): DocumentFragment {
  try {
    return make();
  } catch {
    return plainText(text);
  }
}

/** The speaker labels of a text replaced by their names (the label itself when unnamed). */
function named(text: string, names: Record<string, string>): string {
  try {
    return replaceSpeakers(text, (label) => names[label] ?? label);
  } catch {
    return text;
  }
}

function md(text: string): string {
  try {
    return escapeMarkdown(text);
  } catch {
    return text;
  }
}

/** The Markdown take-out of a summary or transcript. */
export function takeoutText(m: Meeting, tab: 'summary' | 'transcript'): string {
  const head = `# ${md(m.title || whenText(m.startedAt))}\n\n`;
  if (tab === 'summary') return head + named(m.summary.replace(/\[\[thought:[^\]]*\]\]/g, ''), Object.fromEntries(Object.entries(m.speakerNames).map(([k, v]) => [k, md(v)])));
  return head + m.transcript.split('\n').map((line) => {
    const at = /^([^:]{1,40}):\s/.exec(line);
    const name = at ? m.speakerNames[at[1]!] : undefined;
    if (!at || name === undefined) return line;
    return `${name.includes(':') ? `**${name}**` : name}:${line.slice(at[1]!.length + 1)}`;
  }).join('\n');
}

function Notes({ meeting }: { meeting: Meeting }) {
  const draft = (() => {
    try {
      return draftOf(meeting.id);
    } catch {
      return null;
    }
  })();
  const [text, setText] = useState(draft?.text ?? meeting.notes);
  const [state, setState] = useState<'idle' | 'saving' | 'saved' | 'kept'>('idle');
  const lines = useRef<Line[]>(draft?.timeline ?? []);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current !== null && clearTimeout(timer.current)), []);
  const onInput = (value: string) => {
    setText(value);
    try {
      saveDraft(meeting.id, value, lines.current);
    } catch {
      // the edit below keeps it as well
    }
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      setState('saving');
      saveEdit(meeting.id, value, lines.current).then(
        (server) => {
          if (server) lines.current = server;
          setState('saved');
        },
        () => setState('kept'),
      );
    }, 800);
  };
  return (
    <div class="notes">
      <label class="sr-only" for="notes-text">
        {uiText('notesTab')}
      </label>
      <textarea id="notes-text" class="notes-text" value={text} placeholder={uiText('notesHint')} data-testid="notes" onInput={(e) => onInput((e.target as HTMLTextAreaElement).value)} />
      <p class="notes-state" aria-live="polite">
        {state === 'saving' ? uiText('notesSaving') : state === 'saved' ? uiText('notesSaved') : state === 'kept' ? uiText('notesKept') : ''}
      </p>
    </div>
  );
}

export function MeetingScreen({ ctx, id }: { ctx: ScreenCtx; id: string }) {
  const [m, setM] = useState<Meeting | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [tab, setTab] = useState<Tab>('summary');
  const [note, setNote] = useState<string | null>(null);
  const final = useRef(false);

  const load = async () => {
    try {
      const got = await loadMeeting(id);
      final.current = FINAL.has(got.status);
      setM(got);
      setError(null);
    } catch (err) {
      setError(textOf(err));
    }
  };
  useEffect(() => {
    void load();
    return ctx.live(() => {
      if (!final.current) void load();
    });
  }, [id]);

  const summary = useCallback(() => (m ? built(() => renderSummary(m.summary, null, m.speakerNames), m.summary) : plainText('')), [m]);
  const transcript = useCallback(() => (m ? built(() => renderTranscript(m.transcript, m.speakerNames), m.transcript) : plainText('')), [m]);

  const take = async (action: 'copy' | 'download', which: 'summary' | 'transcript') => {
    if (!m) return;
    const out = await takeOut(ctx.takeout, { action, tab: which, status: m.status, title: m.title ?? whenText(m.startedAt), text: takeoutText(m, which) });
    setNote(out.result === 'done' ? uiText(action === 'copy' ? 'copied' : 'saved') : out.message);
  };
  const items: MenuItem[] = [
    { label: uiText('copySummary'), icon: 'copy', onPick: () => void take('copy', 'summary') },
    { label: uiText('copyTranscript'), icon: 'copy', onPick: () => void take('copy', 'transcript') },
  ];
  if (ctx.takeout.saveText) {
    items.push({ label: uiText('saveSummary'), icon: 'file-down', onPick: () => void take('download', 'summary') });
    items.push({ label: uiText('saveTranscript'), icon: 'file-down', onPick: () => void take('download', 'transcript') });
  }

  const back = () => ctx.nav.back();
  if (!m) {
    return (
      <section class="screen meeting" data-testid="screen-meeting">
        <ScreenHead title={uiText('meetingTitle')} onBack={back} />
        {error ? <Failed text={fillPlaceholders(uiText('meetingFailed'), { why: error })} onRetry={() => void load()} /> : <Loading />}
      </section>
    );
  }
  const sub = [whenText(m.startedAt), lengthText(m.durationSec)].filter((x) => x !== '').join(' · ');
  const tabs: { id: Tab; label: string }[] = [
    { id: 'summary', label: uiText('summaryTab') },
    { id: 'transcript', label: uiText('transcriptTab') },
    { id: 'notes', label: uiText('notesTab') },
  ];
  const onTabKey = (e: KeyboardEvent) => {
    const i = tabs.findIndex((t) => t.id === tab);
    const n = e.key === 'ArrowRight' ? i + 1 : e.key === 'ArrowLeft' ? i - 1 : null;
    if (n === null) return;
    e.preventDefault();
    const next = tabs[(n + tabs.length) % tabs.length]!;
    setTab(next.id);
    document.getElementById(`tab-${next.id}`)?.focus();
  };
  return (
    <section class="screen meeting" data-testid="screen-meeting">
      <ScreenHead title={m.title || uiText('offerUntitled')} sub={sub} onBack={back}>
        <MenuButton label={uiText('takeOut')} icon="share-2" items={items} testId="takeout" />
      </ScreenHead>
      {m.speakers.length > 0 && (
        <ul class="speakers" aria-label={uiText('speakersHead')}>
          {m.speakers.map((s) => (
            <li key={s} class="speaker">
              <Icon name="user" size={14} />
              <span>{m.speakerNames[s] ?? s}</span>
            </li>
          ))}
        </ul>
      )}
      {!FINAL.has(m.status) && (
        <p class="banner" role="status">
          <span class="spinner small" aria-hidden="true" />
          {uiText(m.status === 'summarising' ? 'summarising' : 'transcribing')}
        </p>
      )}
      <div class="tabs" role="tablist" aria-label={uiText('meetingTitle')} onKeyDown={onTabKey}>
        {tabs.map((t) => (
          <button
            type="button"
            key={t.id}
            id={`tab-${t.id}`}
            role="tab"
            class="tab-btn"
            aria-selected={tab === t.id}
            aria-controls={`panel-${t.id}`}
            tabIndex={tab === t.id ? 0 : -1}
            onClick={() => setTab(t.id)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div class="panel" role="tabpanel" id={`panel-${tab}`} aria-labelledby={`tab-${tab}`}>
        {tab === 'summary' && (m.summary.trim() === '' ? <p class="muted">{uiText('noSummary')}</p> : <Built make={summary} class="summary" testId="summary" />)}
        {tab === 'transcript' && (m.transcript.trim() === '' ? <p class="muted">{uiText('noTranscript')}</p> : <Built make={transcript} class="transcript" testId="transcript" />)}
        {tab === 'notes' && <Notes meeting={m} />}
      </div>
      {note && (
        <p class="toast" role="status" data-testid="takeout-note">
          {note}
        </p>
      )}
    </section>
  );
}
