import { describe, expect, it } from 'vitest';
import type { AccountsList } from '../../core/accounts';
import { visiblePlaces } from './places';
import { SettingsLoader, accountFacts, type LoaderDeps, type SettingsState } from './settings-state';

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
    refreshAccounts: async () => {},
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

describe('team places by the settings state', () => {
  const personal = { id: 'u-me', kind: 'personal' };
  const company = { id: 'u-co', kind: 'company' };
  const list = (...accounts: { id: string; kind: string; left?: boolean }[]) => ({ accounts, signin: { id: 'u-me' } });
  const team = {
    none: { teamKnown: true, hasTeam: false, ownsTeam: false, teamCovers: false },
    owner: { teamKnown: true, hasTeam: true, ownsTeam: true, teamCovers: true },
    member: { teamKnown: true, hasTeam: true, ownsTeam: false, teamCovers: true },
  };
  const shown = (l: AccountsList | null, me: string, t: keyof typeof team) => {
    const places = visiblePlaces({
      hostsDictation: true,
      profileDictation: false,
      teamsOffer: false,
      eight: false,
      hasWorkspaces: true,
      ...team[t],
      personalBesideCompany: accountFacts(l, me).personalBesideCompany,
    });
    const of = (p: string) => places.find((x) => x.place === p);
    return { team: !!of('team'), spaces: !!of('spaces'), labels: of('labels') ? of('labels')!.group : 'absent', apikeys: !!of('apikeys') };
  };

  it.each<[string, AccountsList | null, string, keyof typeof team, ReturnType<typeof shown>]>([
    ['personal alone, no team', list(personal), 'u-me', 'none', { team: true, spaces: true, labels: null, apikeys: true }],
    ['personal beside a company account', list(personal, company), 'u-me', 'none', { team: false, spaces: false, labels: null, apikeys: true }],
    ['personal beside a company account the user left', list(personal, { ...company, left: true }), 'u-me', 'none', { team: true, spaces: true, labels: null, apikeys: true }],
    ['the company account, a team member', list(personal, company), 'u-co', 'member', { team: true, spaces: true, labels: 'teamPlace', apikeys: false }],
    ['the company account, the team owner', list(personal, company), 'u-co', 'owner', { team: true, spaces: true, labels: 'teamPlace', apikeys: true }],
    ['a team owner on the personal account beside a company one', list(personal, company), 'u-me', 'owner', { team: false, spaces: false, labels: 'teamPlace', apikeys: true }],
    ['no accounts list yet', null, 'u-me', 'none', { team: true, spaces: true, labels: null, apikeys: true }],
  ])('%s', (_what, l, me, t, want) => {
    expect(shown(l, me, t)).toEqual(want);
  });

  it('knows a company account, a left one and the way back', () => {
    expect(accountFacts(list(personal, company), 'u-co')).toEqual({ company: true, left: false, personalBesideCompany: false, home: 'u-me' });
    expect(accountFacts(list(personal, { ...company, left: true }), 'u-co')).toMatchObject({ company: true, left: true, home: 'u-me' });
    expect(accountFacts(list(personal, company), 'u-me')).toMatchObject({ company: false, left: false, home: null });
  });
});
