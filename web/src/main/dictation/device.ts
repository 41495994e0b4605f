// This device's dictation set-up as the account sees it: reported after each
// change, and a change the user made elsewhere (the account names it as
// `wanted`) taken into the local settings before arming and on focus.
import { isUnsent } from '../../core/api';
import { apiCall } from '../../core/paths';
import {
  dictationLangSetting,
  dictationMicSetting,
  pillSpotSetting,
  quoteSetting,
  tickSetting,
  triggersSetting,
  type DictateTriggers,
  type Setting,
} from '../../core/settings';
import { invokeCommand, type Invoke } from '../../shell/commands';

export const DEVICE_CAP_MS = 3_000;
export const PILL_SPOTS = ['bottom', 'top', 'left', 'right'] as const;

export interface DeviceDeps {
  invoke: Invoke;
  report(area: string, err: unknown, facts?: Record<string, unknown>): void;
  usage(name: string, props: Record<string, unknown>): void;
  emit(name: string, payload: unknown): Promise<void>;
  /** The signed-in account while dictation is active for it, else null. */
  user(): string | null;
  /** The dictation language in force (the stored one, else the UI's). */
  language(): string;
  /** Tells the engine the triggers, cue and quote when it is armed. */
  push(): Promise<void>;
}

type Answer = { wanted?: unknown; wantedAt?: unknown } | null;

function capped<T>(run: (signal: AbortSignal) => Promise<T>): Promise<T> {
  const abort = new AbortController();
  return new Promise<T>((resolve, reject) => {
    const t = setTimeout(() => {
      reject(new Error(`no answer about this device in ${DEVICE_CAP_MS} ms`));
      abort.abort();
    }, DEVICE_CAP_MS);
    run(abort.signal).then(
      (v) => (clearTimeout(t), resolve(v)),
      (e) => (clearTimeout(t), reject(e)),
    );
  });
}

function micNames(answer: unknown): string[] {
  const devices = (answer as { devices?: unknown } | null)?.devices;
  if (!Array.isArray(devices)) return [];
  return devices
    .map((d) => (typeof d === 'string' ? d : typeof (d as { name?: unknown })?.name === 'string' ? (d as { name: string }).name : null))
    .filter((n): n is string => n !== null);
}

function wantedOf(a: Answer): { wanted: Record<string, unknown>; at: unknown } | null {
  if (a === null || typeof a !== 'object') return null;
  const w = a.wanted;
  if (w === null || typeof w !== 'object' || Array.isArray(w) || a.wantedAt === undefined || a.wantedAt === null) return null;
  return { wanted: w as Record<string, unknown>, at: a.wantedAt };
}

export class DeviceSync {
  private picking: Promise<void> | null = null;

  constructor(private readonly d: DeviceDeps) {}

  private failed(err: unknown, what: string): void {
    if (isUnsent(err)) this.d.usage('dictation_device_unsent', { what });
    else this.d.report('dictation_device', err, { what });
  }

  /** The report's body as it stands now. */
  async body(took: unknown): Promise<Record<string, unknown>> {
    let mics: string[] = [];
    try {
      mics = micNames(await invokeCommand(this.d.invoke, 'dictate_mics'));
    } catch {
      // No microphone list is an empty one.
    }
    const t = triggersSetting.get();
    return {
      surface: 'linux',
      key: t.fn,
      mice: t.mice,
      shortcuts: t.shortcuts,
      mic: dictationMicSetting.get(),
      lang: this.d.language(),
      tick: tickSetting.get(),
      pillSpot: pillSpotSetting.get(),
      pillSpots: [...PILL_SPOTS],
      mics,
      took: took ?? null,
    };
  }

  /** Sends the report; its answer, or null when it was not sent or failed. */
  async report(took: unknown = null): Promise<Answer> {
    if (this.d.user() === null) return null;
    const json = await this.body(took);
    try {
      return await capped((signal) => apiCall<Answer, 'meDictationDevice'>('meDictationDevice', 'PUT', {}, { json, signal }));
    } catch (err) {
      this.failed(err, 'report');
      return null;
    }
  }

  /** Takes a change waiting on the account; one at a time. */
  pickUp(): Promise<void> {
    if (!this.picking) this.picking = this.run().finally(() => (this.picking = null));
    return this.picking;
  }

  private async run(): Promise<void> {
    const user = this.d.user();
    if (user === null) return;
    let answer: Answer;
    try {
      answer = await capped((signal) => apiCall<Answer, 'meDictationDevice'>('meDictationDevice', 'GET', {}, { signal }));
    } catch (err) {
      this.failed(err, 'pick_up');
      return;
    }
    if (this.d.user() !== user) return;
    let w = wantedOf(answer);
    if (!w) {
      answer = await this.report(null);
      if (this.d.user() !== user) return;
      w = wantedOf(answer);
      if (!w) return;
    }
    const took = this.apply(w.wanted) ? w.at : null;
    if (this.d.user() !== user) return;
    if (took !== null) {
      try {
        await this.d.push();
      } catch (err) {
        this.d.report('dictation_arm', err, { on: true });
      }
      await this.d.emit('nupi://pill-language', { code: this.d.language() }).catch(() => undefined);
      await this.d.emit('nupi://pill-mic', { name: dictationMicSetting.get() }).catch(() => undefined);
    }
    await this.report(took);
  }

  /** True when anything of `w` was taken; each value passes its setting's own check. */
  apply(w: Record<string, unknown>): boolean {
    let took = false;
    const take = <T>(s: Setting<T>, v: unknown, ok: (v: unknown) => v is T): void => {
      if (v === undefined || !ok(v)) return;
      if (s.set(v)) took = true;
    };
    const bool = (v: unknown): v is boolean => typeof v === 'boolean';
    const textOrNull = (v: unknown): v is string | null => v === null || typeof v === 'string';
    if (w.key !== undefined || w.mice !== undefined || w.shortcuts !== undefined) {
      const cur = triggersSetting.get();
      const next: DictateTriggers = {
        fn: typeof w.key === 'boolean' ? w.key : cur.fn,
        mice: Array.isArray(w.mice) ? (w.mice as number[]) : cur.mice,
        shortcuts: Array.isArray(w.shortcuts) ? (w.shortcuts as string[]) : cur.shortcuts,
      };
      take(triggersSetting, next, (_v): _v is DictateTriggers => true);
    }
    take(tickSetting, w.tick, bool);
    take(quoteSetting, w.quote, bool);
    take(pillSpotSetting, w.pillSpot, (v): v is (typeof PILL_SPOTS)[number] => typeof v === 'string');
    take(dictationLangSetting, w.lang, textOrNull);
    take(dictationMicSetting, w.mic, textOrNull);
    return took;
  }
}
