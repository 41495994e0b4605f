// The all-day record screen: the day's written time and level, read four
// times a second, and Stop. A day that ends by itself (its limit, a stop
// elsewhere) leaves the screen for the meeting list. A second poll, once a
// second, gives the heard-halves line, the switched-device notes and the
// device menu. The day's notes are written here too.
import { useEffect, useRef, useState } from 'preact/hooks';
import { textOf } from '../../core/page-links';
import { countText, uiText } from '../../i18n/index';
import { meterShare } from '../host';
import type { CaptureStatus } from '../capture-commands';
import type { DeviceMenu } from '../devices';
import { Devices, clock } from '../record-screen';
import type { AllDay } from './day';
import { DayNotesEditor } from './notes';
import { DayStatusPoll, type DayStatusView } from './status-poll';
import type { DayLive } from './summary';

export const LIVE_EVERY_MS = 250;

export interface AllDayScreenProps {
  day: AllDay;
  /** The day ended: one meeting id opens it, several or none the list. */
  done(ids: string[]): void;
  report(kind: string, err: unknown): void;
  /** Feeds the still-recording watcher. */
  heard?(live: DayLive): void;
  /** The recorder's status, for the halves, the devices and the menu. */
  status?(): Promise<CaptureStatus>;
  menu?: DeviceMenu;
  /** The clock that stamps the day's note lines (epoch ms). */
  now?(): number;
}

export function AllDayScreen({ day, done, report, heard, status, menu, now = () => Date.now() }: AllDayScreenProps) {
  const [notesKey, setNotesKey] = useState<string | null>(day.notesKey());
  const [halves, setHalves] = useState<DayStatusView>({ heard: null, devices: null });
  useEffect(() => {
    if (!status) return;
    const poll = new DayStatusPoll({ status, report });
    const off = poll.onChange(setHalves);
    poll.start();
    return () => {
      off();
      poll.stop();
    };
  }, [status]);
  const [live, setLive] = useState<DayLive | null>(day.lastLive?.live ?? null);
  const [stopping, setStopping] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [meetings, setMeetings] = useState(day.summary?.meetingsClosed ?? 0);
  const ended = useRef(false);

  useEffect(() => day.onChange((s) => setMeetings(s?.meetingsClosed ?? 0)), [day]);

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    let gone = false;
    const poll = async (): Promise<void> => {
      try {
        const l = await day.live();
        if (gone) return;
        if (!l.running) {
          if (!ended.current) {
            ended.current = true;
            await day.pass();
            done([]);
          }
          return;
        }
        setLive(l);
        setNotesKey(day.notesKey());
        heard?.(l);
      } catch (err) {
        report('all_day_live', err);
      }
      if (!gone) timer = setTimeout(() => void poll(), LIVE_EVERY_MS);
    };
    void poll();
    return () => {
      gone = true;
      if (timer !== null) clearTimeout(timer);
    };
  }, [day]);

  const stop = async (): Promise<void> => {
    setStopping(true);
    setError(null);
    try {
      const ids = await day.stop();
      ended.current = true;
      done(ids);
    } catch (err) {
      setError(textOf(err));
      setStopping(false);
    }
  };

  return (
    <section class="record-screen all-day" data-testid="all-day-screen" aria-label={uiText('allDayTitle')}>
      <h1 class="all-day-title">{uiText('allDayTitle')}</h1>
      <div class="time" data-testid="time">
        {clock(live?.writtenSec ?? 0)}
      </div>
      <div class="level" aria-hidden="true">
        <span class="dot" style={{ opacity: String(0.2 + 0.8 * meterShare(live?.level ?? 0)) }} />
      </div>
      <p class="note" data-testid="meetings">
        {countText('allDayMeetings', meetings)}
      </p>
      {halves.heard && (
        <p class="note" data-testid="heard">
          {halves.heard}
        </p>
      )}
      {halves.devices?.micFellBack && halves.devices.mic && (
        <p class="note" data-testid="mic-fell-back">
          {halves.devices.mic}
        </p>
      )}
      {halves.devices?.outputFellBack && halves.devices.output && (
        <p class="note" data-testid="output-fell-back">
          {halves.devices.output}
        </p>
      )}
      <DayNotesEditor draftKey={notesKey} now={now} report={report} />
      {error && (
        <p class="error" role="alert" data-testid="error">
          {error}
        </p>
      )}
      <div class="controls">
        <button type="button" data-testid="stop" disabled={stopping} onClick={() => void stop()}>
          {stopping ? uiText('allDayStopping') : uiText('allDayStop')}
        </button>
      </div>
      {menu && <Devices menu={menu} recordingUid={halves.devices?.micUid ?? null} />}
    </section>
  );
}
