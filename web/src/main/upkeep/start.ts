// Crash reports and live-assist upkeep as the main page starts them.
import { page } from '../../core/page-links';
import { platform } from '../../core/platform';
import { reportAndWait } from '../../core/reports';
import { currentToken, onSessionSwitched, onSignedOut, sessionUserId } from '../../core/session';
import { usageOn } from '../../core/usage';
import { invokeCommand } from '../../shell/event';
import { assistUpkeep, PASS_EVERY_MS } from './assist';
import { crashUpkeep } from './crash';

export function startCrashReports(): void {
  const up = crashUpkeep({
    scan: () => invokeCommand('crash_reports'),
    ack: (ids) => invokeCommand('crash_reports_ack', { ids }),
    send: (kind, text, props, id, build) => reportAndWait(kind, new Error(text), props, id, build),
    report: (kind, err, props) => page().report(kind, err, props),
    build: platform().build,
  });
  void up.pass();
  globalThis.addEventListener?.('online', () => void up.pass());
}

export function startAssistUpkeep(): void {
  if (platform().apiBase === '') return;
  const up = assistUpkeep({
    liveAssist: (payload) => invokeCommand('plugin:capture|live_assist', { payload }),
    signedIn: () => {
      const account = sessionUserId();
      const token = currentToken();
      return account && token ? { account, token } : null;
    },
    usageOn,
    usage: (e, props) => page().usage(e, props),
    report: (kind, err) => page().report(kind, err),
  });
  onSignedOut(() => void up.endSession());
  onSessionSwitched(() => void up.endSession());
  void up.pass();
  setInterval(() => void up.pass(), PASS_EVERY_MS);
}
