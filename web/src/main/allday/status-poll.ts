// The all-day screen's second poll: the recorder's status once a second,
// for the line that says which halves are heard, the switched-device notes
// and the device menu.
import { uiText } from '../../i18n/index';
import type { CaptureStatus, DeviceFacts } from '../capture-commands';

export const STATUS_EVERY_MS = 1000;

export interface DayStatusView {
  /** Which halves of the day are heard, or null before the first answer. */
  heard: string | null;
  devices: DeviceFacts | null;
}

interface Halves {
  mic?: unknown;
  sys?: unknown;
  micLive?: unknown;
  sysLive?: unknown;
  micSilent?: unknown;
  sysSilent?: unknown;
}

/** The heard-halves line of a status's `sources`. */
export function heardLine(sources: unknown): string | null {
  if (!sources || typeof sources !== 'object') return null;
  const s = sources as Halves;
  const mic = s.mic === true && s.micLive === true && s.micSilent !== true;
  const sys = s.sys === true && s.sysLive === true && s.sysSilent !== true;
  return uiText(mic && sys ? 'heardBoth' : mic ? 'heardMic' : sys ? 'heardSys' : 'heardNone');
}

export interface DayStatusDeps {
  status(): Promise<CaptureStatus>;
  report(kind: string, err: unknown): void;
  /** Each answer's devices, for the menu's meters. */
  devices?(d: DeviceFacts | null): void;
}

/** Asks the status one second after each answer while started. */
export class DayStatusPoll {
  view: DayStatusView = { heard: null, devices: null };
  private timer: ReturnType<typeof setTimeout> | null = null;
  private running = false;
  private readonly listeners = new Set<(v: DayStatusView) => void>();
  constructor(private readonly deps: DayStatusDeps) {}

  onChange(f: (v: DayStatusView) => void): () => void {
    this.listeners.add(f);
    return () => this.listeners.delete(f);
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    void this.tick();
  }

  stop(): void {
    this.running = false;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private async tick(): Promise<void> {
    try {
      const s = await this.deps.status();
      if (!this.running) return;
      this.view = { heard: heardLine(s.sources), devices: s.devices ?? this.view.devices };
      this.deps.devices?.(this.view.devices);
      for (const f of [...this.listeners]) f(this.view);
    } catch (err) {
      if (!this.running) return;
      this.deps.report('day_capture_status', err);
    }
    if (this.running) this.timer = setTimeout(() => void this.tick(), STATUS_EVERY_MS);
  }
}
