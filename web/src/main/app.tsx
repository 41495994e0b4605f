// The main page: builds the platform record, hands it to the shared core,
// and runs the start order. Until the screens' router lands it mounts the
// record screen (a bare Record button while nothing records).
import { render } from 'preact';
import { heldAccounts, mergedInto, ownerOf, recordOwner } from '../core/account-keys';
import { linkPage, page } from '../core/page-links';
import { isReleaseBuild, platform as corePlatform, start as startCore } from '../core/platform';
import { report } from '../core/reports';
import { loadSession, onSessionSwitched, onSignedInChanged, sessionUserId, tokenRefused } from '../core/session';
import { identify, startUsage, track } from '../core/usage';
import { connectCore } from '../core/wiring';
import { removeKey } from '../core/storage';
import { linkQueue, loadQueue, runPass, setProgress } from '../core/upload-queue';
import { onControlAnswer } from '../core/live-push';
import { invokeCommand, listenEarly, listenEvent } from '../shell/event';
import { openedUrl, recordLink } from './record-links';
import { DeviceMenu } from './devices';
import { buildPlatform, listenUploadReach, onStartStep, runStartOrder } from './host';
import { adoptOrphans } from './orphans';
import { startPressesAndTray, takePresses } from './presses';
import { RecordFlow, defaultDeps, liveSummary, statusWithin } from './record-flow';
import type { RawRecorder } from './recorder';
import { RecordScreen } from './record-screen';
import { StuckNotice } from './stuck';
import { uiText } from '../i18n/index';

export interface MainPage {
  flow: RecordFlow;
  menu: DeviceMenu;
  ready: Promise<unknown>;
}

const invoke = (cmd: string, args: Record<string, unknown>): Promise<unknown> => invokeCommand(cmd, args);

export function bootMain(root: HTMLElement): MainPage {
  removeKey('nupi.desktop.source');
  void listenUploadReach((id, sent, total) => setProgress(id, sent, total));
  const platform = buildPlatform();
  startCore(platform);
  // The usage queue sends through the API base the core accepted.
  void startUsage({ key: platform.analytics.key, api: corePlatform().apiBase, surface: platform.surface, build: platform.build });
  connectCore();
  loadSession();
  if (sessionUserId() !== null) identify(sessionUserId());
  linkPage({
    usage: track,
    // One console line per failure: development builds write it in the
    // report module, release builds here.
    report: (kind, err, props) => {
      const text = report(kind, err, props ?? {});
      if (isReleaseBuild(platform.build)) console.error(`[nupi] ${kind}: ${text}`);
    },
    sessionUser: sessionUserId,
    dropToken: tokenRefused,
    followMerges: mergedInto,
    ownerOf,
    recordOwner: (id, account) => void recordOwner(id, account),
  });
  linkQueue({ heldAccounts });
  const recorder = platform.recorder as RawRecorder;

  const flow = new RecordFlow({
    ...defaultDeps(recorder),
    stillNotice: (post) => {
      if (post) void invoke('post_still_notice', { title: uiText('stillOnTitle'), body: uiText('stillOnBody') }).catch((err: unknown) => page().report('still_notice', err));
      else void invoke('withdraw_still_notice', {}).catch(() => {});
    },
  });
  const menu = new DeviceMenu({ invoke });
  // The server's control answers for the running recording: a keep from
  // another device answers the question; a stop stops here.
  onControlAnswer((id, a) => {
    if (flow.state.id !== id || flow.state.phase !== 'recording') return false;
    if (a.kind === 'keep') flow.keep('remote');
    else void flow.stop('remote');
    return true;
  });
  recorder.status = ((status) => async () => {
    const s = await status();
    void menu.tickLevels(s.devices?.micUid ?? null);
    return s;
  })(recorder.status.bind(recorder));

  const orphanDeps = {
    orphans: () => recorder.orphans(),
    newId: () => crypto.randomUUID(),
    build: platform.build,
    now: () => Date.now(),
    schedule: (run: () => void, ms: number) => void setTimeout(run, ms),
    onAdopted: () => void runPass(),
  };

  onStartStep('application', async () => {
    document.title = uiText('appName');
    render(<RecordScreen flow={flow} menu={menu} />, root);
    loadQueue();
    void runPass();
    void adoptOrphans(orphanDeps);
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') void adoptOrphans(orphanDeps);
    });
    if (platform.apiBase !== '' && page().tokenOf(null) !== null) {
      const live = liveSummary(await statusWithin(recorder));
      if (live?.meetingId) void flow.open();
    }
  });

  onStartStep('recordPresses', async () => {
    const presses = {
      invoke,
      account: () => page().sessionUser(),
      open: () => void flow.open(),
      showWindow: () => void invoke('show_window', {}).catch(() => {}),
      openReport: () => {},
      openRecordScreen: () => void flow.open(),
      signedIn: () => page().tokenOf(null) !== null,
    };
    // A press waits for its account: every sign-in change or switch looks again.
    onSignedInChanged(() => void takePresses(presses));
    onSessionSwitched(() => void takePresses(presses));
    await startPressesAndTray(presses);
    // Record links start without asking, as a press of Record does.
    await listenEarly('nupi://opened', (payload) => {
      const url = openedUrl(payload);
      const link = url === null ? undefined : recordLink(url, null);
      if (link) void flow.open({ title: link.title });
    });
  });

  onStartStep('stuckNotice', async () => {
    const stuck = new StuckNotice({ invoke, attention: () => {} });
    await listenEvent('capture://stuck', (e) => stuck.event(e.payload));
    stuck.startStatus(await recorder.status().catch(() => null));
  });

  onStartStep('permissionHelper', async () => {
    await listenEvent('nupi://permission-helper', (e) => page().usage('permission_helper', { what: e.payload as never }));
  });

  onStartStep('pillListeners', async () => {
    await listenEvent('nupi://pill-error', (e) => page().report('pill', new Error(String(e.payload))));
    await listenEvent<string>('nupi://pill-move', (e) => {
      if (['bottom', 'top', 'left', 'right'].includes(e.payload)) page().usage('pill_moved', { spot: e.payload });
    });
  });

  onStartStep('secondCopy', async () => {
    await listenEarly('nupi://second-copy', () => page().usage('second_copy', {}));
  });

  const ready = runStartOrder().finally(() => (root.dataset.ready = 'true'));
  return { flow, menu, ready };
}
