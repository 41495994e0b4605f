// Record presses of the tray and the pill, the tray's words and its events.
import { page } from '../core/page-links';
import { fillPlaceholders, uiText, type UiKey } from '../i18n/index';
import { invokeCommand, listenEvent } from '../shell/event';

export const PRESS_LIMIT_MS = 10_000;
export const TOO_LATE = 'The main window took too long to pick up Record';
export const ACCOUNT_CHANGED = 'The account changed before the press reached Record';

export interface PressDeps {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  account(): string | null;
  /** Opens the record screen for the press. */
  open(tracker: { id: string; source: string }): void;
}

let chain: Promise<void> = Promise.resolve();

/** One hand-off at a time: take what waits, claim each, start the fresh ones. */
export function takePresses(deps: PressDeps): Promise<void> {
  chain = chain.then(() => handOff(deps)).catch((err: unknown) => page().report('record_press', err));
  return chain;
}

async function handOff(deps: PressDeps): Promise<void> {
  const list = await deps.invoke('pending_record_presses', { account: deps.account() });
  if (!Array.isArray(list)) return;
  for (const item of list) {
    if (!Array.isArray(item)) continue;
    const [id, source, age, accountMatches] = item as [unknown, unknown, unknown, unknown];
    if (typeof id !== 'string') continue;
    let claimed: unknown;
    try {
      claimed = await deps.invoke('claim_record_press', { id });
    } catch (err) {
      page().report('record_press', err, { press: id });
      continue;
    }
    if (claimed !== true) continue;
    if (typeof age === 'number' && age > PRESS_LIMIT_MS) {
      page().report('record_press', new Error(TOO_LATE), { press: id, age_ms: age });
      continue;
    }
    if (accountMatches === false) {
      page().report('record_press', new Error(ACCOUNT_CHANGED), { press: id });
      continue;
    }
    deps.open({ id, source: typeof source === 'string' ? source : '' });
  }
}

/** The tray's texts in the UI language. */
export function trayWords(): Record<string, string> {
  const app = uiText('appName');
  const words = (key: UiKey) => fillPlaceholders(uiText(key), { app });
  return {
    open: words('trayOpen'),
    record: uiText('record'),
    stop: uiText('trayStop'),
    updates: uiText('trayUpdates'),
    report: uiText('trayReport'),
    quit: words('trayQuit'),
    recording: uiText('recordingPlace'),
    stuck: `${uiText('stuckTitle')} · ${uiText('traySystemSilent')}`,
  };
}

export interface TrayDeps extends PressDeps {
  showWindow(): void;
  openReport(): void;
  openRecordScreen(): void;
  signedIn(): boolean;
}

/** Presses, tray words and tray events (start step 4). */
export async function startPressesAndTray(deps: TrayDeps): Promise<void> {
  const links = page();
  const failures: unknown[] = [];
  await listenEvent('nupi://record-press', () => void takePresses(deps), 'main').catch((e: unknown) => failures.push(e));
  await listenEvent('nupi://tray-state', (e) => links.usage('tray_state', { state: e.payload as never }), 'main').catch((e: unknown) => failures.push(e));
  await listenEvent('nupi://tray-error', (e) => links.report('tray', new Error(String(e.payload))), 'main').catch((e: unknown) => failures.push(e));
  await listenEvent<string>('nupi://tray', (e) => {
    if (e.payload === 'report') {
      deps.showWindow();
      if (deps.signedIn()) deps.openReport();
    } else if (e.payload === 'quit-while-recording') deps.openRecordScreen();
  }).catch((e: unknown) => failures.push(e));
  if (failures.length > 0) links.report('tray', failures[0]);
  await invokeCommand('tray_words', { words: trayWords() }).catch((err: unknown) => links.report('tray_words', err));
  await takePresses(deps);
}

/** For tests. */
export function resetPresses(): void {
  chain = Promise.resolve();
}
