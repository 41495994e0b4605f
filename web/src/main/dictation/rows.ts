// The logic of the dictation settings rows: the Linux permission row and
// the trigger chooser. The screen draws what these report.
import { invokeCommand, type Invoke } from '../../shell/commands';
import { triggersSetting } from '../../core/settings';
import { errorText } from '../../core/reports';
import { fillPlaceholders } from '../../i18n/text';
import { uiText } from '../../i18n/index';
import { chordParts, hasTrigger, MODIFIER_NAMES, parseChosen, withTrigger, type Arming, type Chosen } from './arming';

export type Setup = 'allow' | 'extensions' | 'signout';

export interface RowState {
  setup: Setup | null;
  busy: boolean;
  error: string | null;
}

export interface RowDeps {
  invoke: Invoke;
  report(area: string, err: unknown, facts?: Record<string, unknown>): void;
  usage(name: string, props: Record<string, unknown>): void;
}

export const INPUT_REFUSED = 'Linux did not allow dictation input';

/** The Linux permission row: asks the desktop's setup and runs its button. */
export class PermissionRow {
  state: RowState = { setup: null, busy: false, error: null };

  constructor(
    private readonly d: RowDeps,
    private readonly arming: Arming,
    private readonly changed: (s: RowState) => void,
  ) {}

  private set(patch: Partial<RowState>): void {
    this.state = { ...this.state, ...patch };
    this.changed(this.state);
  }

  async read(): Promise<void> {
    try {
      const a = await invokeCommand(this.d.invoke, 'linux_focus_setup');
      this.set({ setup: a === 'signout' || a === 'extensions' ? a : 'allow', error: null });
    } catch (err) {
      this.d.report('dictation_linux_setup', err);
      this.set({ setup: 'allow', error: errorText(err) });
    }
  }

  async press(): Promise<void> {
    if (this.state.busy) return;
    this.set({ busy: true, error: null });
    try {
      if (this.state.setup === 'signout') return await this.read();
      const extensions = this.state.setup === 'extensions';
      try {
        const ok = await invokeCommand(this.d.invoke, 'linux_input_allow', { enableExtensions: extensions });
        if (ok !== true) throw new Error(INPUT_REFUSED);
        await this.arming.reread();
        this.d.usage('dictation_input_allowed', { extensions });
      } catch (err) {
        this.d.report('dictation_linux_allow', err);
        await this.read();
        if (this.state.setup === 'allow') this.set({ error: errorText(err) });
      }
    } finally {
      this.set({ busy: false });
    }
  }
}

export function triggerName(c: Chosen): string {
  if ('mouse' in c) return fillPlaceholders(uiText('dictMouseButton'), { n: String(c.mouse) });
  const p = chordParts(c.chord);
  return p.right ? fillPlaceholders(uiText('dictRightKey'), { key: p.keys }) : p.keys;
}

/** The text of a refusal by its `why`. */
export function refusalText(why: unknown, keys: unknown): string {
  const key = typeof keys === 'string' ? triggerName({ chord: keys }) : Array.isArray(keys) ? keys.map(String).join(' + ') : '';
  switch (why) {
    case 'alone':
      return fillPlaceholders(uiText('dictRefusedAlone'), { key });
    case 'altgr':
      return uiText('dictRefusedAltGr');
    case 'quote':
      return fillPlaceholders(uiText('dictRefusedQuote'), { keys: MODIFIER_NAMES });
    default:
      return fillPlaceholders(uiText('dictRefusedLetter'), { keys: MODIFIER_NAMES });
  }
}

export interface ChooserDeps extends RowDeps {
  listen(name: string, handler: (payload: unknown) => void): Promise<() => void>;
  /** Sends the device report after a change (may be absent). */
  reported?(): void;
}

export interface ChooserState {
  waiting: boolean;
  message: string | null;
  failed: string | null;
}

/** Lets the user pick a new trigger by pressing it. */
export class Chooser {
  state: ChooserState = { waiting: false, message: null, failed: null };
  private offs: Array<() => void> = [];

  constructor(
    private readonly d: ChooserDeps,
    private readonly arming: Arming,
    private readonly changed: (s: ChooserState) => void,
  ) {}

  private set(patch: Partial<ChooserState>): void {
    this.state = { ...this.state, ...patch };
    this.changed(this.state);
  }

  private choose(on: boolean): Promise<unknown> {
    return invokeCommand(this.d.invoke, 'dictate_choose', { on });
  }

  async start(): Promise<void> {
    if (this.state.waiting) return;
    this.set({ waiting: true, message: null, failed: null });
    try {
      this.offs.push(await this.d.listen('dictate-trigger-chosen', (p) => void this.chosen(p)));
      this.offs.push(await this.d.listen('dictate-trigger-refused', (p) => this.refused(p)));
      await this.choose(true);
    } catch (err) {
      this.d.report('dictation_choose', err);
      this.stop();
      this.set({ failed: uiText('settingsFailed') });
    }
  }

  private async chosen(payload: unknown): Promise<void> {
    if (!this.state.waiting) return;
    const c = parseChosen(payload);
    if (!c) return;
    const t = triggersSetting.get();
    if (hasTrigger(t, c)) {
      this.set({ message: fillPlaceholders(uiText('dictAlreadyHere'), { key: triggerName(c) }) });
      await this.choose(true).catch(() => {});
      return;
    }
    const next = withTrigger(t, c);
    if (!next) {
      // Mouse button 1 or an eighth shortcut: not taken, choosing goes on.
      this.set({ message: uiText('dictNotTaken') });
      await this.choose(true).catch(() => {});
      return;
    }
    this.stop();
    if (!(await this.arming.saveSetting(triggersSetting, next))) this.set({ failed: uiText('settingsFailed') });
    else this.d.reported?.();
  }

  private refused(payload: unknown): void {
    if (!this.state.waiting) return;
    const p = (payload ?? {}) as { why?: unknown; keys?: unknown };
    this.set({ message: refusalText(p.why, p.keys) });
  }

  /** Cancel, leaving the screen or a failure. */
  stop(): void {
    for (const off of this.offs.splice(0)) off();
    if (this.state.waiting) {
      this.choose(false).catch(() => {});
      this.set({ waiting: false, message: null });
    }
  }
}
