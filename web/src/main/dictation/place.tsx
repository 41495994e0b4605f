// The "dictation" place of the settings: the Linux permission row while the
// engine cannot hear the triggers, else the trigger list and its chooser;
// then the cue and quote flags and the dictations kept on this computer.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { page } from '../../core/page-links';
import { quoteSetting, tickSetting, triggersSetting } from '../../core/settings';
import { uiText } from '../../i18n/index';
import { fillPlaceholders } from '../../i18n/text';
import { invokeCommand as invokeNative, listenEvent } from '../../shell/event';
import { invokeCommand } from '../../shell/commands';
import { Row, Section } from '../screens/ui';
import { listedTriggers, pageArming, withoutTrigger, type Arming } from './arming';
import { HistoryList } from './history-list';
import { Chooser, PermissionRow, triggerName, type ChooserState, type RowDeps, type RowState } from './rows';

const invoke = (cmd: string, args: Record<string, unknown>): Promise<unknown> => invokeNative(cmd, args);

function rowDeps(): RowDeps {
  return { invoke, report: (a, e, f) => page().report(a, e, f), usage: (n, p) => page().usage(n, p) };
}

function LinuxRow({ arming }: { arming: Arming }) {
  const [s, setS] = useState<RowState>({ setup: null, busy: false, error: null });
  const row = useMemo(() => new PermissionRow(rowDeps(), arming, setS), [arming]);
  useEffect(() => void row.read(), [row]);
  if (s.setup === null) return <Row name={uiText('loading')} />;
  const [title, hint, button] =
    s.setup === 'signout'
      ? (['dictLinuxSignoutTitle', 'dictLinuxSignoutHint', 'dictLinuxCheck'] as const)
      : s.setup === 'extensions'
        ? (['dictLinuxExtTitle', 'dictLinuxExtHint', 'dictLinuxExt'] as const)
        : (['dictLinuxAllowTitle', 'dictLinuxAllowHint', 'dictLinuxAllow'] as const);
  return (
    <div class="dict-linux" role="region" aria-label={uiText(title)} data-testid="dict-linux" data-setup={s.setup}>
      <p class="dict-title">{uiText(title)}</p>
      <p class="dict-hint">{uiText(hint)}</p>
      <button type="button" class="btn btn-primary" data-testid="dict-linux-button" disabled={s.busy} onClick={() => void row.press()}>
        {uiText(button)}
      </button>
      {s.error && (
        <p class="set-failed" role="alert" data-testid="dict-linux-error">
          {s.error}
        </p>
      )}
    </div>
  );
}

/** Opens the desktop's input settings; true when they did not open ("settings" is the only success). */
async function openInput(): Promise<boolean> {
  try {
    const opened = await invokeCommand(invoke, 'permissions_open', { key: 'input' });
    if (opened === 'settings') return false;
    page().report('dictation_permissions_open', new Error('the input settings did not open'), { answer: opened ?? null });
  } catch (err) {
    page().report('dictation_permissions_open', err);
  }
  return true;
}

function Triggers({ arming, permitted }: { arming: Arming; permitted: boolean | null }) {
  const [t, setT] = useState(triggersSetting.get());
  const [c, setC] = useState<ChooserState>({ waiting: false, message: null, failed: null });
  const [failed, setFailed] = useState<string | null>(null);
  const [notOpened, setNotOpened] = useState(false);
  const chooser = useMemo(() => new Chooser({ ...rowDeps(), listen: (n, h) => listenEvent(n, (e) => h(e.payload)) }, arming, setC), [arming]);
  useEffect(() => {
    const off = triggersSetting.onChange(setT);
    return () => {
      off();
      chooser.stop();
    };
  }, [chooser]);
  const list = listedTriggers(t);
  return (
    <div class="dict-triggers" data-testid="dict-triggers">
      {list.map((x) => {
        const name = triggerName(x);
        const next = withoutTrigger(t, x);
        return (
          <Row key={name} name={name}>
            {list.length > 1 && next && (
              <button
                type="button"
                class="btn"
                aria-label={fillPlaceholders(uiText('dictRemoveTrigger'), { key: name })}
                onClick={() =>
                  void arming.saveSetting(triggersSetting, next).then((ok) => {
                    setFailed(ok ? null : uiText('settingsFailed'));
                    if (ok) page().usage('dictation_trigger_removed', { trigger: 'mouse' in x ? `mouse-${x.mouse}` : x.chord, left: listedTriggers(next).length });
                  })
                }
              >
                {uiText('remove')}
              </button>
            )}
          </Row>
        );
      })}
      {c.waiting ? (
        <div class="dict-waiting" role="status" data-testid="dict-waiting">
          <p class="dict-title">{uiText('dictWaiting')}</p>
          {c.message && (
            <p class="dict-hint" data-testid="dict-choose-message">
              {c.message}
            </p>
          )}
          {permitted === false && (
            <p class="dict-hint">
              {uiText('dictNoFn')}{' '}
              <button type="button" class="btn" data-testid="dict-open-input" onClick={() => void openInput().then(setNotOpened)}>
                {uiText('dictOpenInput')}
              </button>
            </p>
          )}
          {notOpened && (
            <p class="set-failed" role="alert" data-testid="dict-input-not-opened">
              {uiText('dictInputNotOpened')}
            </p>
          )}
          <button type="button" class="btn" data-testid="dict-choose-cancel" onClick={() => chooser.stop()}>
            {uiText('cancel')}
          </button>
        </div>
      ) : (
        <div class="set-buttons">
          <button type="button" class="btn" data-testid="dict-add-trigger" onClick={() => void chooser.start()}>
            {uiText('dictAddTrigger')}
          </button>
        </div>
      )}
      {(c.failed ?? failed) && (
        <p class="set-failed" role="alert" data-testid="setting-failed">
          {c.failed ?? failed}
        </p>
      )}
    </div>
  );
}

function Flag({ label, value, testId, onChange }: { label: string; value: boolean; testId: string; onChange(v: boolean): void }) {
  return (
    <label class="set-row">
      <span class="row-text">
        <span class="row-name">{label}</span>
      </span>
      <input type="checkbox" data-testid={testId} checked={value} onChange={(e) => onChange((e.target as HTMLInputElement).checked)} />
    </label>
  );
}

export function DictationPlace() {
  const arming = pageArming();
  const [permitted, setPermitted] = useState<boolean | null>(arming?.permitted ?? null);
  const [tick, setTick] = useState(tickSetting.get());
  const [quote, setQuote] = useState(quoteSetting.get());
  const [failed, setFailed] = useState<string | null>(null);
  useEffect(() => {
    if (!arming) return;
    const off = arming.onPermission(setPermitted);
    void arming.reread();
    return off;
  }, [arming]);
  const flag = (s: typeof tickSetting, v: boolean, set: (v: boolean) => void) =>
    void arming?.saveSetting(s, v).then((ok) => {
      setFailed(ok ? null : uiText('settingsFailed'));
      set(s.get());
    });
  return (
    <Section icon="audio-lines" title={uiText('dictPlace')}>
      <Row name={uiText('dictationHint')} />
      {arming?.active && permitted === false && <LinuxRow arming={arming} />}
      {arming?.active && permitted === true && <Triggers arming={arming} permitted={permitted} />}
      {arming && (
        <>
          <Flag label={uiText('dictTick')} value={tick} testId="dict-tick" onChange={(v) => flag(tickSetting, v, setTick)} />
          <Flag label={uiText('dictQuote')} value={quote} testId="dict-quote" onChange={(v) => flag(quoteSetting, v, setQuote)} />
        </>
      )}
      {failed && (
        <p class="set-failed" role="alert" data-testid="setting-failed">
          {failed}
        </p>
      )}
      {arming && <HistoryList />}
    </Section>
  );
}
