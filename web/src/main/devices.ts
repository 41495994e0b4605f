// The record screen's device menu: microphone and output lists polled
// while shown, the saved choice, switching the running recording, and the
// level meters of the other microphones.
import { page } from '../core/page-links';
import { micDeviceSetting, outputDeviceSetting } from '../core/settings';
import type { Device, DeviceList } from './capture-commands';

export const DEVICE_POLL_MS = 2000;
export const LEVEL_DECAY = 0.55;

export interface DeviceView {
  list: DeviceList | null;
  recording: boolean;
  mic: string | null;
  output: string | null;
  levels: Record<string, number>;
}

export interface DeviceDeps {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
}

export class DeviceMenu {
  view: DeviceView = { list: null, recording: false, mic: null, output: null, levels: {} };
  private timer: ReturnType<typeof setTimeout> | null = null;
  private shown = false;
  private levelAsking = false;
  private readonly listeners = new Set<(v: DeviceView) => void>();
  private seen = '';

  constructor(private readonly deps: DeviceDeps) {
    this.view.mic = micDeviceSetting.get()?.uid ?? null;
    this.view.output = outputDeviceSetting.get()?.uid ?? null;
  }

  onChange(f: (v: DeviceView) => void): () => void {
    this.listeners.add(f);
    return () => this.listeners.delete(f);
  }

  private emit(): void {
    for (const f of this.listeners) f(this.view);
  }

  show(): void {
    if (this.shown) return;
    this.shown = true;
    void this.read();
  }

  hide(): void {
    if (!this.shown) return;
    this.shown = false;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.view = { ...this.view, levels: {} };
    this.deps.invoke('plugin:capture|mic_levels', { uids: [] }).catch(() => {});
    this.emit();
  }

  private async read(): Promise<void> {
    if (!this.shown) return;
    try {
      const [list, offer] = await Promise.all([
        this.deps.invoke('plugin:capture|list_devices', {}) as Promise<DeviceList>,
        (this.deps.invoke('offer_state', {}) as Promise<{ recording?: unknown }>).catch(() => ({ recording: false })),
      ]);
      const recording = offer?.recording === true;
      const key = JSON.stringify([list, recording]);
      if (key !== this.seen) {
        this.seen = key;
        this.view = { ...this.view, list, recording };
        this.emit();
      }
    } catch (err) {
      page().report('device_list', err);
    }
    if (this.shown) this.timer = setTimeout(() => void this.read(), DEVICE_POLL_MS);
  }

  /** Picks a device (null: the system default) and switches the recording. */
  async pick(which: 'mic' | 'output', device: Device | null): Promise<boolean> {
    const setting = which === 'mic' ? micDeviceSetting : outputDeviceSetting;
    setting.set(device === null ? null : { uid: device.uid, name: device.name });
    this.view = { ...this.view, [which]: device?.uid ?? null };
    this.emit();
    try {
      return (await this.deps.invoke('plugin:capture|choose_device', { which, uid: device?.uid ?? null })) === true;
    } catch (err) {
      page().report('choose_device', err, { which });
      return false;
    }
  }

  /** Once per status tick while shown: the levels of the other inputs. */
  async tickLevels(recordingUid: string | null): Promise<void> {
    if (!this.shown || this.levelAsking || !this.view.list) return;
    const uids = this.view.list.inputs.map((d) => d.uid).filter((u) => u !== recordingUid);
    if (uids.length === 0) return;
    this.levelAsking = true;
    try {
      const a = (await this.deps.invoke('plugin:capture|mic_levels', { uids })) as { levels?: Record<string, number> };
      const levels: Record<string, number> = {};
      for (const u of uids) levels[u] = Math.max(a?.levels?.[u] ?? 0, (this.view.levels[u] ?? 0) * LEVEL_DECAY);
      if (this.shown) {
        this.view = { ...this.view, levels };
        this.emit();
      }
    } catch (err) {
      page().report('mic_levels', err);
    } finally {
      this.levelAsking = false;
    }
  }
}
