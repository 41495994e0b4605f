import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge, type FakeBridge } from '../../../tests/unit/fake-bridge';
import { FakeStorage } from '../../../tests/unit/fake-storage';
import { tickSetting, triggersSetting } from '../../core/settings';
import { uiText } from '../../i18n/index';
import { Arming, type ArmingDeps } from './arming';
import { Chooser, INPUT_REFUSED, PermissionRow, refusalText, type ChooserState, type RowState } from './rows';

let b: FakeBridge;
let store: FakeStorage;
let log: string[];
let reports: Array<[string, unknown, unknown]>;
let usage: string[];
let opened: number;

function deps(extra: Partial<ArmingDeps> = {}): ArmingDeps {
  return {
    invoke: (cmd, args) => {
      log.push(cmd);
      return b.invoke(cmd, args);
    },
    report: (area, err, facts) => void reports.push([area, err, facts]),
    usage: (name) => void usage.push(name),
    emit: async (name) => void log.push(`emit ${name}`),
    openSettings: () => void opened++,
    language: () => 'de',
    mic: () => null,
    ...extra,
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  b = installBridge();
  store = new FakeStorage();
  vi.stubGlobal('localStorage', store);
  log = [];
  reports = [];
  usage = [];
  opened = 0;
});
afterEach(() => vi.unstubAllGlobals());

describe('arming follows dictation active', () => {
  it('arms with the saved triggers, cue and quote, and names the owner', async () => {
    triggersSetting.set({ fn: false, mice: [4], shortcuts: ['right-alt'] });
    tickSetting.set(true);
    b.answer('dictate_arm', { value: true });
    b.answer('dictation_quote', { value: true });
    const a = new Arming(deps());
    const told: Array<boolean | null> = [];
    a.onPermission((p) => void told.push(p));
    await a.follow('u-1');
    expect(log.filter((c) => c !== 'dictation_set_owner')).toEqual(['emit nupi://pill-language', 'emit nupi://pill-mic', 'dictate_arm', 'dictate_triggers', 'dictate_tick', 'dictation_quote']);
    expect(b.named('dictate_triggers')).toEqual([{ fnOn: false, mice: [4], shortcuts: ['right-alt'] }]);
    expect(b.named('dictate_tick')).toEqual([{ on: true }]);
    expect(b.named('dictation_quote')).toEqual([{ on: true }]);
    expect(b.named('dictation_set_owner')).toEqual([{ user: 'u-1' }]);
    expect([a.armed, a.permitted, a.quoteHook, told]).toEqual([true, true, true, [true]]);
    expect(usage).toEqual(['dictation_armed']);
  });

  it('signing out disarms first, drops the owner without waiting, and turns the quote hook off after the answer', async () => {
    b.answer('dictate_arm', { value: true });
    const a = new Arming(deps());
    await a.follow('u-1');
    log = [];
    b.answer('dictate_arm', { value: true, delayMs: 30 });
    const done = a.follow(null);
    expect(log).toEqual(['dictate_arm', 'dictation_set_owner']);
    await done;
    expect(log).toEqual(['dictate_arm', 'dictation_set_owner', 'dictation_quote']);
    expect(b.named('dictate_arm').at(-1)).toEqual({ on: false });
    expect(b.named('dictation_set_owner').at(-1)).toEqual({ user: null });
    expect(b.named('dictation_quote').at(-1)).toEqual({ on: false });
    expect(a.armed).toBe(false);
  });

  it('a failed arm is reported, stops the loop, and the next focus tries again', async () => {
    b.answer('dictate_arm', { seq: [{ error: 'engine not running' }, { value: true }] });
    const a = new Arming(deps());
    await a.follow('u-1');
    expect(reports).toEqual([['dictation_arm', 'engine not running', { on: true }]]);
    expect(b.named('dictate_triggers')).toEqual([]);
    expect(a.armed).toBe(false);
    await a.focused();
    expect([a.armed, a.permitted]).toEqual([true, true]);
  });

  it('on focus while armed it asks what keys the engine heard, and counts only a changed answer', async () => {
    b.answer('dictate_arm', { value: true });
    b.answer('dictate_keys_heard', { seq: [{ value: null }, { value: { fn: 1 } }, { value: { fn: 1 } }, { value: { fn: 2 } }] });
    const a = new Arming(deps());
    await a.follow('u-1');
    usage = [];
    for (let i = 0; i < 4; i++) await a.focused();
    expect(b.named('dictate_keys_heard')).toHaveLength(4);
    expect(usage).toEqual(['dictation_keys_heard', 'dictation_keys_heard']);
  });

  it('a saved setting tells the device report; a refused one does not', async () => {
    let told = 0;
    const a = new Arming(deps({ settingsChanged: () => void told++ }));
    expect(await a.saveSetting(tickSetting, true)).toBe(true);
    store.mode = 'throws';
    expect(await a.saveSetting(tickSetting, false)).toBe(false);
    expect(told).toBe(1);
  });

  it('a lost input broker is reported, the permission read again, and the settings open once', async () => {
    b.answer('dictate_arm', { value: true });
    const a = new Arming(deps());
    const told: Array<boolean | null> = [];
    a.onPermission((p) => void told.push(p));
    await a.follow('u-1');
    b.answer('dictate_permitted', { value: false });
    await a.inputFailed('broker exited');
    expect(reports).toEqual([['dictation_input', new Error('broker exited'), undefined]]);
    expect(b.named('dictate_permitted')).toHaveLength(1);
    expect([told, opened]).toEqual([[true, false], 1]);
    await a.inputFailed('broker exited');
    expect(opened).toBe(1);
    // Granted again, then lost again: the settings open again.
    b.answer('dictate_permitted', { value: true });
    await a.focused();
    b.answer('dictate_permitted', { value: false });
    await a.inputFailed('broker exited');
    expect([told, opened]).toEqual([[true, false, true, false], 2]);
  });

  it('a setting local storage does not keep is reported and the engine is not told', async () => {
    b.answer('dictate_arm', { value: true });
    const a = new Arming(deps());
    await a.follow('u-1');
    store.mode = 'drops';
    expect(await a.saveSetting(tickSetting, true)).toBe(false);
    expect(reports.map((r) => r[0])).toEqual(['setting']);
    expect(b.named('dictate_tick')).toEqual([{ on: false }]);
    store.mode = 'ok';
    expect(await a.saveSetting(tickSetting, true)).toBe(true);
    expect(b.named('dictate_tick')).toEqual([{ on: false }, { on: true }]);
  });
});

describe('the trigger chooser', () => {
  async function open(): Promise<{ c: Chooser; state: () => ChooserState; send: (p: unknown) => Promise<void> }> {
    b.answer('dictate_arm', { value: true });
    const a = new Arming(deps());
    await a.follow('u-1');
    const handlers = new Map<string, (p: unknown) => void>();
    let s: ChooserState = { waiting: false, message: null, failed: null };
    const c = new Chooser({ ...deps(), listen: async (n, h) => (handlers.set(n, h), () => handlers.delete(n)) }, a, (n) => (s = n));
    await c.start();
    return {
      c,
      state: () => s,
      send: async (p) => {
        handlers.get('dictate-trigger-chosen')?.(p);
        await settle();
      },
    };
  }

  it.each<[string, string, { fn: boolean; mice: number[]; shortcuts: string[] } | null, string | null]>([
    ['mouse button 1 is never taken', '1', null, 'That one cannot start dictation. Press another.'],
    ['mouse button 2 is taken', '2', { fn: true, mice: [2], shortcuts: [] }, null],
    ['mouse button 63 is taken', '63', { fn: true, mice: [63], shortcuts: [] }, null],
    ['mouse button 64 is not', '64', null, 'That one cannot start dictation. Press another.'],
    ['a chord is added', 'ctrl-alt', { fn: true, mice: [], shortcuts: ['ctrl-alt'] }, null],
    ['a listed trigger keeps the chooser waiting', 'ctrl-super', null, 'Ctrl + Super is already here.'],
  ])('%s', async (_, payload, saved, message) => {
    const { state, send } = await open();
    await send(payload);
    if (saved) {
      expect(triggersSetting.get()).toEqual(saved);
      expect(b.named('dictate_triggers').at(-1)).toEqual({ fnOn: saved.fn, mice: saved.mice, shortcuts: saved.shortcuts });
      expect(state().waiting).toBe(false);
      expect(b.named('dictate_choose')).toEqual([{ on: true }, { on: false }]);
    } else {
      expect(triggersSetting.get()).toEqual({ fn: true, mice: [], shortcuts: [] });
      expect(state()).toEqual({ waiting: true, message, failed: null });
      expect(b.named('dictate_choose')).toEqual([{ on: true }, { on: true }]);
    }
  });

  it('a listed mouse button after another choice is named in the message', async () => {
    const { state, send } = await open();
    triggersSetting.set({ fn: true, mice: [5], shortcuts: [] });
    await send('5');
    expect(state().message).toBe('Mouse button 5 is already here.');
  });

  it('a trigger local storage refuses shows the failure and reaches no engine', async () => {
    const { state, send } = await open();
    const pushed = b.named('dictate_triggers').length;
    store.mode = 'drops';
    await send('3');
    expect(state().waiting).toBe(false);
    expect(state().failed).toBe(uiText('settingsFailed'));
    expect(b.named('dictate_triggers')).toHaveLength(pushed);
  });

  it.each([
    ['alone', 'right-alt', 'Right Alt alone is how other shortcuts start, so it would open the microphone as you work. Use two keys together, or a right-hand key other than Shift.'],
    ['altgr', 'altgr', 'AltGr is a typing key on this keyboard. Use two keys together, or another right-hand key.'],
    ['letter', 'ctrl-q', 'A shortcut holds only keys like Ctrl, Alt, Shift, Super: any other key would type into your app.'],
  ])('a refusal "%s" is explained', (why, keys, text) => {
    expect(refusalText(why, keys)).toBe(text);
  });
});

describe('the Linux permission row', () => {
  async function row(setup: unknown): Promise<{ r: PermissionRow; a: Arming; state: () => RowState }> {
    b.answer('dictate_arm', { value: false });
    const a = new Arming(deps());
    await a.follow('u-1');
    b.answer('linux_focus_setup', { value: setup });
    let s: RowState = { setup: null, busy: false, error: null };
    const r = new PermissionRow(deps(), a, (n) => (s = n));
    await r.read();
    return { r, a, state: () => s };
  }

  it.each([
    ['signout', 'signout'],
    ['extensions', 'extensions'],
    ['allow', 'allow'],
    ['anything else', 'allow'],
  ])('the answer %s shows its row', async (answer, setup) => {
    const { state } = await row(answer);
    expect(state().setup).toBe(setup);
  });

  it('with "signout" the button only asks the setup again', async () => {
    const { r } = await row('signout');
    await r.press();
    expect(b.named('linux_focus_setup')).toHaveLength(2);
    expect(b.named('linux_input_allow')).toEqual([]);
  });

  it('extensions are enabled with the allow call, and success reads the permission again', async () => {
    const { r, a } = await row('extensions');
    b.answer('linux_input_allow', { value: true });
    b.answer('dictate_permitted', { value: true });
    await r.press();
    expect(b.named('linux_input_allow')).toEqual([{ enableExtensions: true }]);
    expect(a.permitted).toBe(true);
    expect(usage).toContain('dictation_input_allowed');
  });

  it('a refusal is no success: reported, setup asked again, the text shown in the plain case', async () => {
    const { r, state } = await row('allow');
    b.answer('linux_input_allow', { value: false });
    await r.press();
    expect(reports.map((x) => x[0])).toEqual(['dictation_linux_allow']);
    expect(b.named('linux_focus_setup')).toHaveLength(2);
    expect(state()).toEqual({ setup: 'allow', busy: false, error: INPUT_REFUSED });
  });

  it('an error of the allow call is not shown when the desktop now wants a sign-out', async () => {
    const { r, state } = await row('allow');
    b.answer('linux_input_allow', { error: 'pkexec: dismissed' });
    b.answer('linux_focus_setup', { value: 'signout' });
    await r.press();
    expect(state()).toEqual({ setup: 'signout', busy: false, error: null });
  });
});
