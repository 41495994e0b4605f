// The list of this computer's dictations under the dictation settings.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { page } from '../../core/page-links';
import { uiLanguage, uiText } from '../../i18n/index';
import { fillPlaceholders } from '../../i18n/text';
import { sessionUserId } from '../../core/session';
import { invokeCommand as invokeNative } from '../../shell/event';
import { DictationHistory, mergeHistory, playInPage, type HistoryEntry } from './history';

const invoke = (cmd: string, args: Record<string, unknown>): Promise<unknown> => invokeNative(cmd, args);

function when(at: string): string {
  const t = new Date(at);
  if (at === '' || Number.isNaN(t.getTime())) return '';
  return t.toLocaleString(uiLanguage, { dateStyle: 'medium', timeStyle: 'short' });
}

function EntryRow({ e, history, gone }: { e: HistoryEntry; history: DictationHistory; gone(): void }) {
  const [note, setNote] = useState<{ text: string; failed: boolean } | null>(null);
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [again, setAgain] = useState<string | null>(null);
  const run = async (fn: () => Promise<void>) => {
    setBusy(true);
    try {
      await fn();
    } finally {
      setBusy(false);
    }
  };
  const text = e.text ?? e.heard ?? '';
  return (
    <li class="dict-entry" data-testid="dict-entry" data-id={e.id} data-phone={e.phone ? 'true' : undefined}>
      <div class="row-text">
        <span class="row-sub">{when(e.at)}</span>
        <span class="row-name dict-entry-text">{text}</span>
        {again !== null && (
          <span class="row-sub" data-testid="dict-again-text">
            {fillPlaceholders(uiText('dictAgainText'), { text: again })}
          </span>
        )}
        {note && (
          <span class={note.failed ? 'set-failed' : 'row-sub'} role={note.failed ? 'alert' : 'status'} data-testid="dict-entry-note">
            {note.text}
          </span>
        )}
      </div>
      {e.phone ? null : asking ? (
        <div class="set-buttons" role="group" aria-label={uiText('dictForgetAsk')}>
          <span class="row-sub">{uiText('dictForgetAsk')}</span>
          <button
            type="button"
            class="btn btn-danger"
            data-testid="dict-forget-yes"
            disabled={busy}
            onClick={() =>
              void run(async () => {
                if (await history.forget(e.id)) gone();
                else setNote({ text: uiText('dictForgetFailed'), failed: true });
                setAsking(false);
              })
            }
          >
            {uiText('dictForget')}
          </button>
          <button type="button" class="btn" onClick={() => setAsking(false)}>
            {uiText('cancel')}
          </button>
        </div>
      ) : (
        <div class="set-buttons">
          {e.audio && (
            <>
              <button type="button" class="btn" data-testid="dict-play" disabled={busy} onClick={() => void run(async () => setNote((await history.play(e.id)) ? null : { text: uiText('dictPlayFailed'), failed: true }))}>
                {uiText('dictPlay')}
              </button>
              <button
                type="button"
                class="btn"
                data-testid="dict-save"
                disabled={busy}
                onClick={() => void run(async () => setNote((await history.save(e)) ? { text: uiText('dictSaved'), failed: false } : { text: uiText('dictSaveFailed'), failed: true }))}
              >
                {uiText('dictSave')}
              </button>
              <button
                type="button"
                class="btn"
                data-testid="dict-again"
                disabled={busy}
                onClick={() =>
                  void run(async () => {
                    const heard = await history.again(e);
                    if (heard === null) setNote({ text: uiText('dictAgainFailed'), failed: true });
                    else setAgain(heard);
                  })
                }
              >
                {uiText('dictAgain')}
              </button>
            </>
          )}
          <button type="button" class="btn" data-testid="dict-forget" disabled={busy} onClick={() => setAsking(true)}>
            {uiText('dictForget')}
          </button>
        </div>
      )}
    </li>
  );
}

export function HistoryList() {
  const history = useMemo(() => new DictationHistory({ invoke, report: (a, e, f) => page().report(a, e, f), play: playInPage }), []);
  const [list, setList] = useState<HistoryEntry[] | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    // The phone dictations join the list when they come; without them the computer's own list still shows.
    const phones =
      sessionUserId() === null
        ? Promise.resolve([])
        : history.phones().catch((err: unknown) => {
            page().report('dictation_history_phones', err);
            return [];
          });
    history.list().then(
      (l) => {
        if (!live) return;
        setList(l);
        void phones.then((p) => live && p.length > 0 && setList((now) => mergeHistory(now ?? l, p)));
      },
      (err) => {
        page().report('dictation_history', err);
        if (live) setFailed(true);
      },
    );
    return () => void (live = false);
  }, [history]);
  return (
    <div class="dict-history" data-testid="dict-history">
      <p class="dict-title">{uiText('dictHistory')}</p>
      {failed ? (
        <p class="set-failed" role="alert" data-testid="dict-history-failed">
          {uiText('dictHistoryFailed')}
        </p>
      ) : list === null ? (
        <p class="row-sub">{uiText('loading')}</p>
      ) : list.length === 0 ? (
        <p class="row-sub" data-testid="dict-history-empty">
          {uiText('dictHistoryEmpty')}
        </p>
      ) : (
        <ul class="dict-entries">
          {list.map((e) => (
            <EntryRow key={e.id} e={e} history={history} gone={() => setList((l) => (l ?? []).filter((x) => x.id !== e.id))} />
          ))}
        </ul>
      )}
    </div>
  );
}
