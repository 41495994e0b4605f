// The meeting list: the signed-in account's meetings grouped by day, newest
// first, with the queued uploads above them, a failure with retry, a search
// field, and refreshes from the change channel and by timer.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { textOf } from '../../core/page-links';
import { loadQueue, onQueueLength, queueState, uploadProgress, type QueueEntry } from '../../core/upload-queue';
import { sessionUserId } from '../../core/session';
import { fillPlaceholders, uiText, type UiKey } from '../../i18n/index';
import { importDeps } from '../import/flow';
import { onRunningImports, runningImports, runningText, startImport, type RunningImport } from '../import/running';
import type { ScreenCtx } from './ctx';
import { FINAL, loadMeetings, type MeetingRow } from './data';
import { onDayTurn } from './day-turn';
import { Icon } from './icons';
import { Empty, Failed, Loading, ScreenHead } from './ui';
import { byDay, dayHeading, lengthText, localDay, timeText } from './words';

/** Rows drawn at once; the rest follow a chunk per frame, so a long list shows at once. */
export const FIRST_ROWS = 120;
const MORE_ROWS = 1000;

// The last list shown, per account: coming back to the list draws it at
// once (and where it was scrolled) while it is read again.
let lastRows: { user: string | null; rows: MeetingRow[] } | null = null;
const cachedRows = (): MeetingRow[] | null => (lastRows && lastRows.user === sessionUserId() ? lastRows.rows : null);

/** The list's next reload by timer. */
export function reloadAfterMs(o: { connected: boolean; recording: boolean; unfinished: boolean }): number {
  if (o.connected) return 120_000;
  if (o.recording || o.unfinished) return 5_000;
  return 30_000;
}

const STATUS_KEYS: Record<string, UiKey> = {
  queued: 'queued',
  uploading: 'queued',
  transcribing: 'transcribing',
  summarising: 'summarising',
  processing: 'transcribing',
  failed: 'failed',
};

function StatusChip({ status }: { status: string }) {
  const key = STATUS_KEYS[status];
  if (!key) return null;
  return <span class={`chip chip-${status === 'failed' ? 'bad' : 'busy'}`}>{uiText(key)}</span>;
}

function queueWords(e: QueueEntry): string {
  const st = queueState(e.recordingId);
  if (st === 'uploading') {
    const p = uploadProgress(e.recordingId);
    return p && p.total > 0 ? fillPlaceholders(uiText('uploadingShare'), { n: Math.round((p.sent / p.total) * 100) }) : uiText('uploading');
  }
  if (st === 'noaudio') return uiText('uploadNoAudio');
  if (st === 'refused') return uiText('uploadRefused');
  return uiText('uploadWaiting');
}

// A day turn redraws the list ("today" becomes "yesterday").
function useDay(): string {
  const [day, setDay] = useState(() => localDay(new Date()));
  useEffect(() => onDayTurn(setDay), []);
  return day;
}

export function MeetingsScreen({ ctx, search }: { ctx: ScreenCtx; search: boolean }) {
  const [rows, setRows] = useState<MeetingRow[] | null>(cachedRows);
  const [error, setError] = useState<string | null>(null);
  const [query, setQuery] = useState('');
  const [queued, setQueued] = useState<QueueEntry[]>(() => mine(loadQueue()));
  const [imports, setImports] = useState<readonly RunningImport[]>(runningImports);
  const [imported, setImported] = useState<{ text: string; failed: boolean } | null>(null);
  useEffect(() => onRunningImports(setImports), []);
  const searchRef = useRef<HTMLInputElement>(null);
  const day = useDay();
  const gen = useRef(0);

  const load = async () => {
    const n = ++gen.current;
    try {
      const list = await loadMeetings();
      if (n !== gen.current) return;
      lastRows = { user: sessionUserId(), rows: list };
      setRows(list);
      setError(null);
    } catch (err) {
      if (n !== gen.current) return;
      setError(textOf(err));
    }
  };

  useEffect(() => {
    void load();
    const offLive = ctx.live((kind) => {
      if (kind !== 'connected' && kind !== 'dropped') void load();
    });
    const offQueue = onQueueLength(() => setQueued(mine(loadQueue())));
    return () => {
      gen.current++;
      offLive();
      offQueue();
    };
  }, []);

  // The reload by timer, set again after every answer.
  useEffect(() => {
    const unfinished = (rows ?? []).some((r) => !FINAL.has(r.status));
    const recording = ctx.flow.state.phase === 'recording';
    const t = setTimeout(() => void load(), reloadAfterMs({ connected: ctx.liveUp(), recording, unfinished }));
    return () => clearTimeout(t);
  }, [rows, error]);

  useEffect(() => {
    if (search) searchRef.current?.focus();
  }, [search]);

  // Back from a meeting: its row takes the focus once it is drawn.
  useEffect(() => {
    const id = ctx.nav.focusTarget;
    if (!id || rows === null) return;
    const el = document.querySelector<HTMLElement>(`[data-row-id="${CSS.escape(id)}"]`);
    if (el) {
      ctx.nav.focusTarget = null;
      el.focus({ preventScroll: true });
    }
  }, [rows]);

  const shown = useMemo(() => {
    const q = query.trim().toLocaleLowerCase();
    const all = rows ?? [];
    return q === '' ? all : all.filter((r) => (r.title ?? '').toLocaleLowerCase().includes(q) || r.speakers.some((s) => s.toLocaleLowerCase().includes(q)));
  }, [rows, query]);
  const [limit, setLimit] = useState(FIRST_ROWS);
  useEffect(() => {
    if (shown.length <= limit) return;
    const f = requestAnimationFrame(() => setLimit((n) => n + MORE_ROWS));
    return () => cancelAnimationFrame(f);
  }, [shown, limit]);
  const groups = useMemo(() => byDay(shown.slice(0, limit), (r) => r.startedAt), [shown, day, limit]);
  const now = new Date();

  return (
    <section class="screen meetings" data-testid="screen-meetings" aria-labelledby="meetings-title">
      <ScreenHead title={uiText('meetings')}>
        <label class="search-field">
          <Icon name="search" size={16} />
          <input
            ref={searchRef}
            type="search"
            value={query}
            placeholder={uiText('searchMeetings')}
            aria-label={uiText('searchMeetings')}
            data-testid="meeting-search"
            onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
          />
        </label>
        <button type="button" class="icon-btn" aria-label={uiText('refresh')} title={uiText('refresh')} data-testid="refresh" onClick={() => void load()}>
          <Icon name="refresh-cw" />
        </button>
        <button
          type="button"
          class="btn"
          data-testid="import"
          onClick={() => {
            setImported(null);
            void startImport(importDeps()).then((end) => {
              if (end.open) ctx.nav.toDetail(end.open);
              else if (end.text) setImported({ text: end.text, failed: end.failed });
              if (!end.failed) void load();
            });
          }}
        >
          <Icon name="arrow-up" size={16} />
          <span>{uiText('importEntry')}</span>
        </button>
      </ScreenHead>
      {imported && (
        <p class={imported.failed ? 'list-said bad' : 'list-said'} role={imported.failed ? 'alert' : 'status'} data-testid="import-said">
          {imported.text}
        </p>
      )}
      {imports.length > 0 && (
        <div class="day" data-testid="imports">
          <h2 class="day-head">{uiText('importsHead')}</h2>
          <ul class="rows">
            {imports.map((r) => (
              <li key={r.id} class="row static" data-testid="import-row">
                <span class="row-glyph">
                  <span class="spinner small" aria-hidden="true" />
                </span>
                <span class="row-main">
                  <span class="row-meta">{runningText(r)}</span>
                </span>
              </li>
            ))}
          </ul>
        </div>
      )}
      {queued.length > 0 && (
        <div class="day" data-testid="queued">
          <h2 class="day-head">{uiText('uploadsHead')}</h2>
          <ul class="rows">
            {queued.map((e) => (
              <li key={e.recordingId} class="row static">
                <span class="row-glyph">
                  <Icon name="arrow-up" size={16} />
                </span>
                <span class="row-main">
                  <span class="row-title">{e.title || uiText('offerUntitled')}</span>
                  <span class="row-meta">{queueWords(e)}</span>
                </span>
              </li>
            ))}
          </ul>
        </div>
      )}
      {error && <Failed text={fillPlaceholders(uiText('listFailed'), { why: error })} onRetry={() => void load()} />}
      {rows === null && !error && <Loading />}
      {rows !== null && rows.length === 0 && queued.length === 0 && (
        <Empty icon="mic" title={uiText('noMeetings')} hint={uiText('noMeetingsHint')} />
      )}
      {rows !== null && rows.length > 0 && shown.length === 0 && <Empty icon="search" title={uiText('noMatch')} />}
      {groups.map((g) => (
        <div class="day" key={g.day ?? 'none'}>
          <h2 class="day-head">{dayHeading(g.day, now)}</h2>
          <ul class="rows">
            {g.items.map((r) => (
              <li key={r.id}>
                <button type="button" class="row" data-row-id={r.id} data-testid="meeting-row" onClick={() => ctx.nav.toDetail(r.id)}>
                  <span class="row-time">{timeText(r.startedAt)}</span>
                  <span class="row-main">
                    <span class="row-title">{r.title || uiText('offerUntitled')}</span>
                    <span class="row-meta">
                      {[lengthText(r.durationSec), r.speakers.slice(0, 3).join(', ')].filter((x) => x !== '').join(' · ')}
                    </span>
                  </span>
                  <StatusChip status={r.status} />
                </button>
              </li>
            ))}
          </ul>
        </div>
      ))}
    </section>
  );
}

function mine(entries: readonly QueueEntry[]): QueueEntry[] {
  const me = sessionUserId();
  return entries.filter((e) => !e.terminal && (e.user === undefined || e.user === me));
}
