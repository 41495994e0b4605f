import { describe, expect, it } from 'vitest';
import { SettingsLoader, type LoaderDeps, type SettingsState } from './settings-state';

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function loader(mayListKeys = true) {
  let token: string | null = 'tok-a';
  const asked: string[] = [];
  const held = new Map<string, ReturnType<typeof deferred<unknown>>[]>();
  const deps: LoaderDeps = {
    token: () => token,
    get: (name) => {
      asked.push(name);
      const d = deferred<unknown>();
      held.set(name, [...(held.get(name) ?? []), d]);
      return d.promise;
    },
    refreshTeam: async () => {},
    refreshReminder: async () => {},
    mayListKeys: () => mayListKeys,
    report: () => {},
  };
  return { l: new SettingsLoader(deps), asked, held, setToken: (t: string | null) => (token = t) };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('settings state loader', () => {
  it('loads calendars, devices, links and keys in parallel', async () => {
    const t = loader();
    const got: Partial<SettingsState>[] = [];
    const done = t.l.open((p) => got.push(p));
    await tick();
    expect(t.asked.sort()).toEqual(['apiKeys', 'calendars', 'links', 'sessions']);
    t.held.get('sessions')![0]!.resolve({ sessions: [{}, {}, {}] });
    t.held.get('links')![0]!.resolve({ links: [] });
    t.held.get('apiKeys')![0]!.resolve({ keys: [{}] });
    t.held.get('calendars')![0]!.resolve({ calendars: [{ id: 'c1', provider: 'google', email: 'a@b.c' }, { provider: 'no id' }] });
    await done;
    expect(Object.assign({}, ...got)).toEqual({ devices: 3, links: 0, apiKeys: 1, calendars: [{ id: 'c1', provider: 'google', email: 'a@b.c' }] });
  });

  it('does not ask for API keys for a team member', async () => {
    const t = loader(false);
    void t.l.open(() => {});
    await tick();
    expect(t.asked).not.toContain('apiKeys');
  });

  it('drops an answer for an older opening or another session', async () => {
    const t = loader();
    const first: Partial<SettingsState>[] = [];
    const second: Partial<SettingsState>[] = [];
    void t.l.open((p) => first.push(p));
    await tick();
    void t.l.open((p) => second.push(p));
    await tick();
    t.held.get('sessions')![0]!.resolve({ sessions: [{}] });
    t.held.get('sessions')![1]!.resolve({ sessions: [{}, {}] });
    await tick();
    expect(first).toEqual([]);
    expect(second).toEqual([{ devices: 2 }]);
    t.setToken('tok-b');
    t.held.get('links')![1]!.resolve({ links: [{}] });
    await tick();
    expect(second).toEqual([{ devices: 2 }]);
  });
});
