// Arming of the dictation engine: it listens for its triggers only while
// dictation is active for the signed-in account, with the triggers, cue and
// quote settings this page keeps. Also the Linux input permission and the
// trigger chooser the settings rows drive.
import { invokeCommand, type Invoke } from '../../shell/commands';
import { quoteSetting, tickSetting, triggersSetting, type DictateTriggers, type Setting } from '../../core/settings';

export interface ArmingDeps {
  invoke: Invoke;
  report(area: string, err: unknown, facts?: Record<string, unknown>): void;
  usage(name: string, props: Record<string, unknown>): void;
  emit(name: string, payload: unknown): Promise<void>;
  /** Opens the settings screen at the dictation section. */
  openSettings(): void;
  language(): string;
  mic(): string | null;
  /** Takes a change wanted from elsewhere before arming (may be absent). */
  pickUp?(): Promise<void>;
  /** A dictation setting was saved here (the device report follows it). */
  settingsChanged?(): void;
}

export type PermissionListener = (permitted: boolean | null) => void;

const PICK_UP_CAP_MS = 3_000;

function within<T>(p: Promise<T>, ms: number): Promise<T | undefined> {
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => resolve(undefined), ms);
    p.then(
      (v) => (clearTimeout(t), resolve(v)),
      (e) => (clearTimeout(t), reject(e)),
    );
  });
}

export class Arming {
  armed = false;
  /** Unknown (null) until the first answer of the engine. */
  permitted: boolean | null = null;
  arming = false;
  quoteHook = false;
  epoch = 0;
  private wanted = false;
  private user: string | null = null;
  private openedSettings = false;
  private readonly listeners = new Set<PermissionListener>();

  constructor(private readonly d: ArmingDeps) {}

  get active(): boolean {
    return this.wanted;
  }

  onPermission(l: PermissionListener): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  /** Dictation became active for `user`, or inactive (null). */
  follow(user: string | null): Promise<void> {
    const on = user !== null;
    if (on === this.wanted && user === this.user) return Promise.resolve();
    this.epoch++;
    this.wanted = on;
    this.user = user;
    if (!on) this.openedSettings = false;
    // The loop sends its first command before the owner goes: a sign-out
    // disarms first, and the owner change is not waited for.
    const loop = this.loop();
    invokeCommand(this.d.invoke, 'dictation_set_owner', { user }).catch((err) => this.d.report('dictation_set_owner', err));
    return loop;
  }

  private async loop(): Promise<void> {
    if (this.arming) return;
    this.arming = true;
    try {
      while (this.armed !== this.wanted) {
        if (!(await this.change(this.wanted))) break;
      }
    } finally {
      this.arming = false;
    }
  }

  private async change(on: boolean): Promise<boolean> {
    try {
      if (on) {
        if (this.d.pickUp) await within(this.d.pickUp(), PICK_UP_CAP_MS).catch(() => undefined);
        await this.d.emit('nupi://pill-language', { code: this.d.language() });
        await this.d.emit('nupi://pill-mic', { name: this.d.mic() });
      }
      const was = this.permitted;
      const permitted = (await invokeCommand(this.d.invoke, 'dictate_arm', { on })) === true;
      this.armed = on;
      this.permitted = permitted;
      if (on) {
        await this.pushTriggers();
        await invokeCommand(this.d.invoke, 'dictate_tick', { on: tickSetting.get() });
      }
      this.quoteHook = (await invokeCommand(this.d.invoke, 'dictation_quote', { on: on && quoteSetting.get() })) === true;
      if (on && was !== permitted) this.d.usage('dictation_armed', { triggers: triggersSetting.get(), permitted });
      if (was !== permitted) this.tell();
      return true;
    } catch (err) {
      this.d.report('dictation_arm', err, { on });
      return false;
    }
  }

  /** Tells an armed engine the triggers, cue and quote as stored now. */
  async pushAll(): Promise<void> {
    if (!this.armed) return;
    await this.pushTriggers();
    await invokeCommand(this.d.invoke, 'dictate_tick', { on: tickSetting.get() });
    this.quoteHook = (await invokeCommand(this.d.invoke, 'dictation_quote', { on: quoteSetting.get() })) === true;
  }

  pushTriggers(): Promise<unknown> {
    const t = triggersSetting.get();
    return invokeCommand(this.d.invoke, 'dictate_triggers', { fnOn: t.fn, mice: t.mice, shortcuts: t.shortcuts });
  }

  private tell(): void {
    for (const l of [...this.listeners]) {
      try {
        l(this.permitted);
      } catch (err) {
        console.error('[nupi] permission listener failed', err);
      }
    }
    if (this.permitted === false && this.wanted && !this.openedSettings) {
      this.openedSettings = true;
      this.d.openSettings();
    } else if (this.permitted === true) this.openedSettings = false;
  }

  private async refreshQuote(): Promise<void> {
    try {
      this.quoteHook = (await invokeCommand(this.d.invoke, 'dictation_quote', { on: quoteSetting.get() })) === true;
    } catch (err) {
      this.d.report('dictation_quote', err);
    }
  }

  /** Asks the engine again; only while armed and not arming. */
  async reread(): Promise<void> {
    if (!this.armed || this.arming) return;
    if (!this.quoteHook && quoteSetting.get()) await this.refreshQuote();
    let now: boolean;
    try {
      now = (await invokeCommand(this.d.invoke, 'dictate_permitted')) === true;
    } catch {
      return;
    }
    if (!this.armed || now === this.permitted) return;
    this.permitted = now;
    this.tell();
  }

  /** The window gained focus. */
  async focused(): Promise<void> {
    if (!this.armed && this.wanted) return this.loop();
    if (this.permitted === false) await this.reread();
    else if (this.armed && !this.quoteHook && quoteSetting.get()) await this.refreshQuote();
    if (this.armed && this.d.pickUp) await this.d.pickUp().catch(() => {});
    if (this.armed) await this.keysHeard();
  }

  private lastKeys: string | null = null;

  /** What the engine heard of the triggers since it was armed; a change is counted. */
  private async keysHeard(): Promise<void> {
    let heard: unknown;
    try {
      heard = await invokeCommand(this.d.invoke, 'dictate_keys_heard');
    } catch {
      return;
    }
    if (heard === null || heard === undefined) return;
    const text = JSON.stringify(heard);
    if (text === this.lastKeys) return;
    this.lastKeys = text;
    this.d.usage('dictation_keys_heard', { heard });
  }

  /** The input broker failed or stopped. */
  inputFailed(text: unknown): Promise<void> {
    this.d.report('dictation_input', new Error(String(text)));
    return this.reread();
  }

  /**
   * Saves a dictation setting and tells the engine when armed. False when
   * local storage refused it: reported, and the engine is not told.
   */
  async saveSetting<T>(s: Setting<T>, value: T): Promise<boolean> {
    if (!s.set(value)) {
      this.d.report('setting', new Error('local storage did not keep the value'), { setting: s.key });
      return false;
    }
    this.d.settingsChanged?.();
    if (!this.armed) return true;
    try {
      if (s === (triggersSetting as unknown)) await this.pushTriggers();
      else if (s === (tickSetting as unknown)) await invokeCommand(this.d.invoke, 'dictate_tick', { on: tickSetting.get() });
      else if (s === (quoteSetting as unknown)) this.quoteHook = (await invokeCommand(this.d.invoke, 'dictation_quote', { on: quoteSetting.get() })) === true;
    } catch (err) {
      this.d.report('dictation_arm', err, { on: true });
    }
    return true;
  }
}

// ---- triggers ---------------------------------------------------------------

export const DEFAULT_CHORD = 'ctrl-super';

/** A chosen trigger: a mouse button number (as text) or a chord name. */
export type Chosen = { mouse: number } | { chord: string };

export function parseChosen(payload: unknown): Chosen | null {
  if (typeof payload !== 'string' || payload === '') return null;
  if (/^\d+$/.test(payload)) return { mouse: Number(payload) };
  return { chord: payload };
}

export function hasTrigger(t: DictateTriggers, c: Chosen): boolean {
  if ('mouse' in c) return t.mice.includes(c.mouse);
  return c.chord === DEFAULT_CHORD ? t.fn : t.shortcuts.includes(c.chord);
}

/** The triggers with `c` added, or null when it cannot be a trigger. */
export function withTrigger(t: DictateTriggers, c: Chosen): DictateTriggers | null {
  if ('mouse' in c) {
    if (!Number.isInteger(c.mouse) || c.mouse < 2 || c.mouse > 63) return null;
    return { ...t, mice: [...t.mice, c.mouse].sort((a, b) => a - b) };
  }
  if (c.chord === DEFAULT_CHORD) return { ...t, fn: true };
  if (t.shortcuts.length >= 7) return null;
  return { ...t, shortcuts: [...t.shortcuts, c.chord] };
}

/** The triggers without `c`; null when it is the last one. */
export function withoutTrigger(t: DictateTriggers, c: Chosen): DictateTriggers | null {
  const next = 'mouse' in c ? { ...t, mice: t.mice.filter((m) => m !== c.mouse) } : c.chord === DEFAULT_CHORD ? { ...t, fn: false } : { ...t, shortcuts: t.shortcuts.filter((s) => s !== c.chord) };
  return next.fn || next.mice.length > 0 || next.shortcuts.length > 0 ? next : null;
}

export function listedTriggers(t: DictateTriggers): Chosen[] {
  return [...(t.fn ? [{ chord: DEFAULT_CHORD }] : []), ...t.shortcuts.map((chord) => ({ chord })), ...t.mice.map((mouse) => ({ mouse }))];
}

const KEY_NAMES: Record<string, string> = { ctrl: 'Ctrl', alt: 'Alt', opt: 'Alt', shift: 'Shift', super: 'Super', win: 'Super', cmd: 'Super', fn: 'Fn', altgr: 'AltGr' };

/** "ctrl-super" → "Ctrl + Super"; "right-alt" → ["right", "Alt"] for the right-key text. */
export function chordParts(name: string): { right: boolean; keys: string } {
  if (name.startsWith('right-')) return { right: true, keys: KEY_NAMES[name.slice(6)] ?? name.slice(6) };
  return {
    right: false,
    keys: name
      .split('-')
      .map((p) => KEY_NAMES[p] ?? (p.length === 1 ? p.toUpperCase() : p[0]!.toUpperCase() + p.slice(1)))
      .join(' + '),
  };
}

export const MODIFIER_NAMES = 'Ctrl, Alt, Shift, Super';

let running: Arming | null = null;

/** The page's arming, once its start step ran (null before, and in other pages). */
export function pageArming(): Arming | null {
  return running;
}

export function setPageArming(a: Arming | null): void {
  running = a;
}
