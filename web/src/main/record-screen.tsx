// The record screen: time, hold, Cancel/Stop, the question card, failures
// with Retry, and the device menu. Idle, it is a bare Record button.
import { useEffect, useState } from 'preact/hooks';
import { uiText } from '../i18n/index';
import type { DeviceMenu, DeviceView } from './devices';
import { meterShare } from './host';
import type { RecordFlow, RecordState } from './record-flow';

export function clock(sec: number): string {
  const s = Math.max(0, Math.floor(sec));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  const two = (n: number): string => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(r)}` : `${two(m)}:${two(r)}`;
}

function useFlow(flow: RecordFlow): RecordState {
  const [s, setS] = useState(flow.state);
  useEffect(() => {
    setS(flow.state);
    return flow.onChange(setS);
  }, [flow]);
  return s;
}

function useMenu(menu: DeviceMenu): DeviceView {
  const [v, setV] = useState(menu.view);
  useEffect(() => menu.onChange(setV), [menu]);
  return v;
}

function questionTitle(trigger: string): string {
  if (trigger === 'cap') return uiText('stillCapSoon');
  if (trigger === 'call_ended') return uiText('stillCallEnded');
  return uiText('stillAsk');
}

export function Devices({ menu, recordingUid }: { menu: DeviceMenu; recordingUid: string | null }) {
  const v = useMenu(menu);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (open) menu.show();
    else menu.hide();
    return () => menu.hide();
  }, [open, menu]);
  const inputs = v.list?.inputs ?? [];
  const outputs = v.list?.outputs ?? [];
  return (
    <div class="devices">
      <button type="button" data-testid="devices" onClick={() => setOpen(!open)}>
        {uiText('dpMic')}
      </button>
      {open && (
        <div class="device-menu" data-testid="device-menu">
          <ul data-testid="inputs">
            <li>
              <button type="button" aria-pressed={v.mic === null} onClick={() => void menu.pick('mic', null)}>
                {uiText('dpMicDefault')}
              </button>
            </li>
            {inputs.map((d) => (
              <li key={d.uid}>
                <button type="button" aria-pressed={v.mic === d.uid} data-uid={d.uid} onClick={() => void menu.pick('mic', d)}>
                  {d.name}
                </button>
                {d.uid !== recordingUid && <meter min={0} max={1} value={meterShare(v.levels[d.uid] ?? 0)} />}
              </li>
            ))}
          </ul>
          <ul data-testid="outputs">
            <li>
              <button type="button" aria-pressed={v.output === null} onClick={() => void menu.pick('output', null)}>
                {uiText('dpMicDefault')}
              </button>
            </li>
            {outputs.map((d) => (
              <li key={d.uid}>
                <button type="button" aria-pressed={v.output === d.uid} data-uid={d.uid} onClick={() => void menu.pick('output', d)}>
                  {d.name}
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

export function RecordScreen({ flow, menu, onRecord }: { flow: RecordFlow; menu: DeviceMenu; onRecord?: () => void }) {
  const s = useFlow(flow);
  if (s.phase === 'idle') {
    return (
      <section class="record-idle">
        <button type="button" class="record" data-testid="record" onClick={() => (onRecord ? onRecord() : void flow.open())}>
          {uiText('record')}
        </button>
      </section>
    );
  }
  const live = s.phase === 'starting' || s.phase === 'recording';
  const trouble = s.stalled ? (s.recovering ? 'recovering' : 'stalled') : null;
  return (
    <section class="record-screen" data-testid="record-screen" data-phase={s.phase}>
      <div class="time" data-testid="time">
        {clock(s.writtenSec)}
      </div>
      <div class="level" aria-hidden="true">
        <span class="dot" style={{ opacity: String(0.2 + 0.8 * meterShare(s.level)) }} />
        <span class="dot" style={{ opacity: String(0.2 + 0.8 * meterShare(s.micLevel)) }} />
      </div>
      {trouble && (
        <p class="trouble" data-testid="trouble">
          {trouble}
        </p>
      )}
      {s.devices?.micFellBack && s.devices.mic && <p class="note">{s.devices.mic}</p>}
      {s.devices?.outputFellBack && s.devices.output && <p class="note">{s.devices.output}</p>}
      {s.error && (
        <p class="error" role="alert" data-testid="error">
          {s.error}
        </p>
      )}
      {s.error && s.errorDetails && (
        <p class="error-details" data-testid="error-details">
          {s.errorDetails}
        </p>
      )}
      {s.question && (
        <div class="question" role="dialog" data-testid="question" data-trigger={s.question.trigger}>
          <p>{questionTitle(s.question.trigger)}</p>
          <button type="button" data-testid="keep" onClick={() => flow.keep()}>
            {uiText('stillOnTitle')}
          </button>
          {s.question.trigger !== 'cap' && (
            <button type="button" data-testid="question-stop" onClick={() => void flow.stop('user')}>
              {uiText('stop')}
            </button>
          )}
        </div>
      )}
      <div class="controls">
        {live && (
          <button type="button" data-testid="hold" aria-pressed={s.paused} disabled={s.phase !== 'recording'} onClick={() => void flow.hold()}>
            {s.paused ? uiText('resume') : uiText('dpHold')}
          </button>
        )}
        {live && !s.cancelIsStop && (
          <button type="button" data-testid="cancel" onClick={() => void flow.cancel()}>
            {uiText('cancel')}
          </button>
        )}
        {live && s.cancelIsStop && (
          <button type="button" data-testid="stop" onClick={() => void flow.stop('user')}>
            {uiText('stop')}
          </button>
        )}
        {s.phase === 'stopping' && <p data-testid="stopping">stopping</p>}
        {(s.phase === 'failed' || s.phase === 'stopFailed') && (
          <button type="button" data-testid="retry" onClick={() => void flow.retry()}>
            Retry
          </button>
        )}
        {(s.phase === 'done' || s.phase === 'cancelled' || s.phase === 'failed') && (
          <button type="button" data-testid="close" onClick={() => flow.close()}>
            {uiText('record')}
          </button>
        )}
      </div>
      {live && <Devices menu={menu} recordingUid={s.devices?.micUid ?? null} />}
    </section>
  );
}
