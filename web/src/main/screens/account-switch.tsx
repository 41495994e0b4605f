// The accounts of the sign-in, at the foot of the rail: the open one named,
// the others one press away. A running recording stays with the account it
// was started in; the user is told so when switching away from it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { accountsList, onAccountsChanged, switchAccount, type AccountEntry, type AccountsList, type SwitchFailure } from '../../core/accounts';
import { onSessionSwitched, onSignedInChanged, sessionUser, sessionUserId } from '../../core/session';
import { uiText, type UiKey } from '../../i18n/index';
import { fillPlaceholders } from '../../i18n/text';
import { Icon } from './icons';
import { Menu, type MenuItem } from './ui';

export const SWITCH_WHY: Record<SwitchFailure, UiKey> = {
  recording: 'switchWhyRecording',
  unsent: 'switchWhyUnsent',
  refused: 'switchWhyRefused',
  moved: 'switchWhyMoved',
  answer: 'switchWhyAnswer',
  session: 'switchWhySession',
};

const kindLabel = (a: AccountEntry): string => uiText(a.kind === 'company' ? 'accountCompany' : 'accountPersonal');

/** The name an account is shown by: its own, the signed-in user's, else its kind. */
export function accountName(a: AccountEntry, me: string | null = sessionUserId()): string {
  if (typeof a.name === 'string' && a.name.trim() !== '') return a.name.trim();
  const user = a.id === me ? sessionUser() : null;
  if (a.kind !== 'company' && user?.name) return user.name;
  return kindLabel(a);
}

/** The accounts a user may switch among: the open one, and those not left. */
export function switchable(list: AccountsList | null, me: string | null): AccountEntry[] {
  return (list?.accounts ?? []).filter((a) => a.id === me || a.left !== true);
}

function useAccounts(): { list: AccountsList | null; me: string | null } {
  const read = () => ({ list: accountsList(), me: sessionUserId() });
  const [v, setV] = useState(read);
  useEffect(() => {
    const again = () => setV(read());
    again();
    const offs = [onAccountsChanged(again), onSessionSwitched(again), onSignedInChanged(again)];
    return () => offs.forEach((off) => off());
  }, []);
  return v;
}

// A plain "now in" note goes after a while; failures and the recording's stay.
type Note = { text: string; alert: boolean; keep?: boolean } | null;
const NOTE_MS = 8000;

export interface AccountSwitchProps {
  /** The meeting being recorded now, if any. */
  recording(): string | null;
  /** After a switch: the list, profile and places of the new account. */
  switched(): void;
}

export function AccountSwitch({ recording, switched }: AccountSwitchProps) {
  const { list, me } = useAccounts();
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<Note>(null);
  const btn = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!note || note.alert || note.keep || busy) return;
    const t = setTimeout(() => setNote(null), NOTE_MS);
    return () => clearTimeout(t);
  }, [note, busy]);
  const shown = switchable(list, me);
  const current = shown.find((a) => a.id === me) ?? null;
  const told = note && (
    <p class={note.alert ? 'account-note failed' : 'account-note'} role={note.alert ? 'alert' : 'status'} data-testid="account-note">
      {note.text}
    </p>
  );
  // What the last switch did is still told while the new list is on its way.
  if (!current || shown.length < 2) return told ? <div class="account-switch">{told}</div> : null;

  const go = async (to: AccountEntry): Promise<void> => {
    if (busy || to.id === me) return;
    const from = current;
    const name = accountName(to);
    const running = recording();
    setBusy(true);
    setNote({ text: fillPlaceholders(uiText('accountSwitching'), { name }), alert: false });
    let why: SwitchFailure = 'refused';
    try {
      const out = await switchAccount(to.id, { failed: (w) => (why = w) });
      if (out === 'failed') {
        setNote({ text: fillPlaceholders(uiText('accountSwitchFailed'), { name, why: uiText(SWITCH_WHY[why]) }), alert: true });
        return;
      }
      if (sessionUserId() === from.id) {
        setNote(null);
        return;
      }
      const now = fillPlaceholders(uiText('accountSwitched'), { name });
      setNote(running ? { text: `${now} ${fillPlaceholders(uiText('accountRecordingStays'), { name: accountName(from, from.id) })}`, alert: false, keep: true } : { text: now, alert: false });
      switched();
    } finally {
      setBusy(false);
    }
  };

  const items: MenuItem[] = shown.map((a) => ({
    label: accountName(a),
    sub: a.left ? `${kindLabel(a)} · ${uiText('accountLeftMark')}` : kindLabel(a),
    icon: a.kind === 'company' ? 'users' : 'user',
    checked: a.id === me,
    onPick: () => void go(a),
  }));
  return (
    <div class="account-switch">
      <button
        type="button"
        ref={btn}
        class="place account-btn"
        data-testid="account-switch"
        title={uiText('accountSwitchTo')}
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={busy}
        onClick={() => setOpen(!open)}
        onKeyDown={(e) => {
          // The arrows open the list as they do on any menu button.
          if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
            e.preventDefault();
            setOpen(true);
          }
        }}
      >
        <Icon name={current.kind === 'company' ? 'users' : 'user'} />
        <span class="account-text">
          {/* Read as "Account: <name>, <kind>"; the name in the middle is what shows. */}
          <span class="sr-only">{uiText('accountControl')}: </span>
          <span class="account-name">{accountName(current)}</span>
          <span class="sr-only">, </span>
          <span class="account-kind">{kindLabel(current)}</span>
        </span>
        <Icon name="chevron-down" size={16} />
      </button>
      {open && btn.current && <Menu anchor={btn.current} items={items} label={uiText('accountSwitchTo')} onClose={() => setOpen(false)} />}
      {told}
    </div>
  );
}
