// What the settings screen reads when it opens: the team state and the
// reminder refreshed, and in parallel the connected calendars, the number of
// signed-in devices and of share links, and the API keys for a team owner or
// a user without a team. An answer for an older opening or another session
// is dropped.
import { accountsList, refreshAccounts, type AccountsList } from '../../core/accounts';
import { isUnsent } from '../../core/api';
import { page } from '../../core/page-links';
import { apiCall } from '../../core/paths';
import { profile, refreshProfile, refreshTeam, teamState } from '../../core/profile';
import { currentToken, sessionUserId } from '../../core/session';

export interface SettingsState {
  calendars: { id: string; provider: string; email: string | null }[] | null;
  devices: number | null;
  links: number | null;
  apiKeys: number | null;
}

export const EMPTY_STATE: SettingsState = { calendars: null, devices: null, links: null, apiKeys: null };

export interface LoaderDeps {
  token(): string | null;
  get(name: 'calendars' | 'sessions' | 'links' | 'apiKeys'): Promise<unknown>;
  refreshTeam(): Promise<void>;
  refreshReminder(): Promise<void>;
  /** Whether the open account is a company one, or one the user left. */
  refreshAccounts(): Promise<void>;
  /** The team state is known and the user owns the team or has none. */
  mayListKeys(): boolean;
  report(area: string, err: unknown): void;
}

const arr = (a: unknown, key: string): unknown[] => {
  const v = Array.isArray(a) ? a : a !== null && typeof a === 'object' ? (a as Record<string, unknown>)[key] : null;
  return Array.isArray(v) ? v : [];
};

export class SettingsLoader {
  private opening = 0;
  constructor(private readonly deps: LoaderDeps) {}

  /** One opening; `apply` is called with each part as it comes, for this opening only. */
  async open(apply: (patch: Partial<SettingsState>) => void): Promise<void> {
    const n = ++this.opening;
    const token = this.deps.token();
    const current = () => n === this.opening && this.deps.token() === token;
    const part = async <K extends keyof SettingsState>(key: K, run: () => Promise<SettingsState[K]>) => {
      try {
        const v = await run();
        if (current()) apply({ [key]: v } as Partial<SettingsState>);
      } catch (err) {
        if (current() && !isUnsent(err)) this.deps.report(`settings_${key}`, err);
      }
    };
    await Promise.all([
      this.deps.refreshTeam().catch(() => {}),
      this.deps.refreshReminder().catch(() => {}),
      this.deps.refreshAccounts().catch(() => {}),
      part('calendars', async () =>
        arr(await this.deps.get('calendars'), 'calendars').flatMap((v) => {
          const o = (v ?? {}) as Record<string, unknown>;
          return typeof o.id === 'string' ? [{ id: o.id, provider: typeof o.provider === 'string' ? o.provider : '', email: typeof o.email === 'string' ? o.email : null }] : [];
        }),
      ),
      part('devices', async () => arr(await this.deps.get('sessions'), 'sessions').length),
      part('links', async () => arr(await this.deps.get('links'), 'links').length),
      this.deps.mayListKeys() ? part('apiKeys', async () => arr(await this.deps.get('apiKeys'), 'keys').length) : Promise.resolve(),
    ]);
  }

  /** Drops whatever an opening still has on its way. */
  close(): void {
    this.opening++;
  }
}

function teamFacts(): { known: boolean; has: boolean; owns: boolean } {
  const t = teamState();
  if (!t) return { known: false, has: false, owns: false };
  const team = t.team as { role?: unknown; owner?: unknown } | null;
  return { known: true, has: team !== null && team !== undefined, owns: team !== null && team !== undefined && (team.role === 'owner' || team.owner === true) };
}

export { teamFacts };

export const settingsLoader = new SettingsLoader({
  token: currentToken,
  get: (name) => (name === 'sessions' ? apiCall('sessions', 'GET', {}) : apiCall(name, 'GET', {})),
  refreshTeam: () => refreshTeam(),
  refreshReminder: () => refreshProfile(),
  refreshAccounts: () => refreshAccounts(true),
  mayListKeys: () => {
    const f = teamFacts();
    return f.known && (!f.has || f.owns);
  },
  report: (area, err) => page().report(area, err),
});

/** What the accounts list says of the open account. */
export interface AccountFacts {
  /** The open account is a company account. */
  company: boolean;
  /** The user left the open account. */
  left: boolean;
  /** The personal account is open while the user also has a company account. */
  personalBesideCompany: boolean;
  /** The sign-in's own account, the way back from a left one. */
  home: string | null;
}

/** Nothing known yet (no list, or one for another user): every place shows. */
export function accountFacts(list: AccountsList | null, me: string | null): AccountFacts {
  const open = list?.accounts.find((a) => a.id === me) ?? null;
  const company = open?.kind === 'company';
  const left = open?.left === true;
  const otherCompany = list?.accounts.some((a) => a.id !== me && a.kind === 'company' && a.left !== true) ?? false;
  const home = typeof list?.signin?.id === 'string' && list.signin.id !== me ? list.signin.id : null;
  return { company, left, personalBesideCompany: open?.kind === 'personal' && otherCompany, home };
}

export const openAccountFacts = (): AccountFacts => accountFacts(accountsList(), sessionUserId());

/** The profile's and the accounts list's facts the places' visibility reads. */
export function profileFacts(): { profileDictation: boolean; teamsOffer: boolean; eight: boolean; hasWorkspaces: boolean; personalBesideCompany: boolean; teamCovers: boolean } {
  const p = profile() ?? {};
  const t = teamFacts();
  return {
    profileDictation: p.dictation === true || (typeof p.dictation === 'object' && p.dictation !== null),
    teamsOffer: p.teamsOffer === true,
    eight: typeof p.eight === 'string' ? p.eight !== '' : typeof p.eight === 'object' && p.eight !== null,
    hasWorkspaces: Array.isArray(p.workspaces) && p.workspaces.length > 0,
    personalBesideCompany: openAccountFacts().personalBesideCompany,
    teamCovers: t.has,
  };
}
