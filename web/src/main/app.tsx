// The main page: builds the platform record, hands it to the shared core,
// runs the start order, and mounts the shell with its router.
import { createRef, render } from 'preact';
import { heldAccounts, mergedInto, ownerOf, recordOwner } from '../core/account-keys';
import { linkPage, page } from '../core/page-links';
import { isReleaseBuild, platform as corePlatform, start as startCore } from '../core/platform';
import { report } from '../core/reports';
import { currentToken, isUnverified, loadSession, onSessionLost, onSessionSwitched, onSignedInChanged, sessionUserId, tokenRefused, verifySession } from '../core/session';
import { identify, startUsage, track } from '../core/usage';
import { connectCore } from '../core/wiring';
import { removeKey } from '../core/storage';
import { currentId, linkQueue, loadQueue, onRename, runPass, setProgress } from '../core/upload-queue';
import { liveConnected, subscribeLive } from '../core/live';
import { loadCachedProfile, onProfileChanged, refreshProfile, refreshTeam } from '../core/profile';
import { refreshAccounts } from '../core/accounts';
import { onControlAnswer } from '../core/live-push';
import { emitEvent, emitEventTo, invokeCommand, listenEarly, listenEvent } from '../shell/event';
import { openedUrl, recordLink } from './record-links';
import { DeviceMenu } from './devices';
import { afterNextPaint, buildPlatform, inCallNow, listenUploadReach, onStartStep, runStartOrder } from './host';
import { recordingEventEnds, type TakenMeeting } from './still-inputs';
import { adoptOrphans } from './orphans';
import { startPressesAndTray, takePresses } from './presses';
import { RecordFlow, defaultDeps, liveSummary, statusWithin } from './record-flow';
import type { RawRecorder } from './recorder';
import { screenBuilder } from './screens/build';
import { markPointerStill } from './screens/day-turn';
import { LinkOfferDialog } from './screens/link-offer';
import { Router } from './screens/router';
import { Shell } from './screens/shell';
import { StuckNotice } from './stuck';
import { releaseAskOnFocus, windowAttention } from './attention';
import { openNotice, type NoticeKind } from './notice-open';
import { uiLanguage, uiText } from '../i18n/index';
import { onAccountMerged, setRecordingMeeting } from '../core/accounts';
import { linkNotesToQueue, moveNotesOwner } from '../core/notes';
import { clearOffers, offers, onWithdrawFailed } from '../core/offers';
import { dictationLanguage, dictationMicSetting, mutedOffersSetting, offersSetting, pillSpotSetting, triggersSetting } from '../core/settings';
import { MeetingActs, MeetingViews, PillDriver, pillAct, type MeetingView } from './pill/driver';
import { PillStyles } from './pill/styles';
import { CaptionsDriver, LABEL_NAMES, type StripLabels } from './pill/captions';
import { Arming, setPageArming } from './dictation/arming';
import { DictationController } from './dictation/controller';
import { DeviceSync } from './dictation/device';
import { DictationUploads } from './dictation/uploads';
import { Talk } from './voice/talk';
import { setPageTalk } from './voice/talk-screen';
import { HeyTip } from './voice/tip';
import { loadMeetings } from './screens/data';
import { profile } from '../core/profile';
import { sessionUser } from '../core/session';
import { triggerLabel } from '../pages/pill-hover';
import { apiCall } from '../core/paths';
import { profileFacts } from './screens/settings-state';
import { linkCallOffers, signInChanged, startCallOffers } from './call-offers';
import { startNotesEdits } from './notes-edits';
import { startUpdateWatch } from './update/start';
import { AllDayScreen } from './allday/screen';
import { buildAllDay, wantsAllDay } from './allday/start';
import { startAssistUpkeep, startCrashReports } from './upkeep/start';
import { AppLine, audioRinger, lineClientLoader, setPageLine } from './calls/app-line';
import { askMic, LineDialogs } from './calls/line-dialogs';
import { callMicAllowed, micPermission } from './calls/mic';
import { lineAvailable } from './calls/phone';
import { phoneSettingsOf } from './calls/screens';
import { callMicSetting } from '../core/settings';

export interface MainPage {
  flow: RecordFlow;
  menu: DeviceMenu;
  router: Router;
  ready: Promise<unknown>;
  /** The open action of the still, stuck and ask notices. */
  openNotice(kind: NoticeKind, id: string | null): Promise<void>;
}

// The change channel may be absent or refuse (no token, an address that may
// not carry one): the screens then refresh by timer alone.
function live(listener: (kind: string, at: number) => void): () => void {
  try {
    return subscribeLive(listener);
  } catch (err) {
    console.error(`[nupi] change channel: ${err instanceof Error ? err.message : String(err)}`);
    return () => {};
  }
}

function liveUp(): boolean {
  try {
    return liveConnected();
  } catch {
    return false;
  }
}

const ENDED = new Set(['done', 'cancelled', 'failed']);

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
  linkNotesToQueue();
  onAccountMerged(moveNotesOwner);
  onWithdrawFailed((err, count) => page().report('offer_withdraw', err, { count }));
  // Offers belong to the account they were made for.
  const sessionChanged = (): void => {
    clearOffers();
    signInChanged();
  };
  onSignedInChanged(sessionChanged);
  onSessionSwitched(sessionChanged);
  const recorder = platform.recorder as RawRecorder;
  // The window's request for attention while a notice waits for the user;
  // withdrawn when it is answered.
  const attention = windowAttention();
  releaseAskOnFocus();

  let router: Router | null = null;
  // The calendar meeting a call offer was accepted for, for the still watcher.
  let taken: TakenMeeting | null = null;
  const flow = new RecordFlow({
    ...defaultDeps(recorder),
    inCall: () => inCallNow(),
    eventEndsAt: (startedAtMs) => recordingEventEnds(startedAtMs, taken, offers()),
    opened: (id) => router?.toDetail(id),
    stillNotice: (post) => {
      if (post) void invoke('post_still_notice', { title: uiText('stillOnTitle'), body: uiText('stillOnBody') }).catch((err: unknown) => page().report('still_notice', err));
      else void invoke('withdraw_still_notice', {}).catch(() => {});
      attention.hold('still', post);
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
  // The all-day screen's once-a-second status (the menu's meters ride along).
  const dayStatus = () => recorder.status();

  const mainRef = createRef<HTMLDivElement>();
  let listedOnce = false;
  // Whether the recording screen shows the all-day recording.
  const allDay = {
    shown: false,
    listeners: new Set<() => void>(),
    show(on: boolean): void {
      this.shown = on;
      for (const f of [...this.listeners]) f();
    },
    onChange(f: () => void): () => void {
      this.listeners.add(f);
      return () => this.listeners.delete(f);
    },
    screen: () => (
      <AllDayScreen
        day={day}
        status={dayStatus}
        menu={menu}
        report={(k, e) => page().report(k, e)}
        done={(ids) => {
          allDay.show(false);
          nav.recordDone();
          if (ids.length === 1) nav.toDetail(ids[0]!);
          else nav.toList();
        }}
      />
    ),
  };
  const nav = new Router({
    build: screenBuilder(
      {
        flow,
        takeout: {
          copyText: (text) => navigator.clipboard.writeText(text),
          saveText: async (name, text) => (await invoke('save_text', { name, text })) !== false,
        },
        live,
        liveUp,
        hostsDictation: true,
        build: platform.build,
        invoke,
        allDay,
        beforeList: () => {
          // The landing itself has just done all of this.
          if (!listedOnce) {
            listedOnce = true;
            return;
          }
          if (currentToken() === null) return;
          loadCachedProfile();
          void refreshTeam().catch(() => {});
          void refreshProfile().catch(() => {});
          void adoptOrphans(orphanDeps);
          void runPass();
        },
      },
      menu,
    ),
    usage: (event, props) => page().usage(event, props),
    wide: () => window.matchMedia('(min-width: 900px)').matches,
    recordBuilt: () => allDay.shown || (flow.state.phase !== 'idle' && flow.state.phase !== 'done'),
    recorderStatus: () => statusWithin(recorder),
    startRecording: (press) => void openRecord(press?.title ?? null),
    recordingId: () => (['starting', 'recording', 'stopping'].includes(flow.state.phase) ? flow.state.id : null),
    currentId: (id) => currentId(id) ?? id,
    signedIn: () => platform.apiBase !== '' && currentToken() !== null,
    account: sessionUserId,
    scrollTop: () => mainRef.current?.scrollTop ?? 0,
    scrollTo: (top) => {
      // After the new screen is drawn.
      requestAnimationFrame(() => mainRef.current?.scrollTo({ top }));
    },
    now: () => performance.now(),
  });
  router = nav;
  // An account switch while recording keeps the meeting with its account.
  flow.onChange((s) => setRecordingMeeting(['starting', 'recording', 'stopping'].includes(s.phase) ? s.id : null));
  flow.onChange((s) => {
    if (s.phase === 'idle' && !allDay.shown) nav.recordClosed();
    else if (s.phase === 'done') nav.recordDone();
  });
  // A press of the dock: a finished outcome is put away first.
  const record = (): void => {
    if (ENDED.has(flow.state.phase)) flow.close();
    void nav.toRecord();
  };
  onSessionLost(() => {
    page().usage('session_lost', {});
    nav.toSignIn(null);
  });
  onRename((from, to) => nav.renamed(from, to));

  const orphanDeps = {
    orphans: () => recorder.orphans(),
    newId: () => crypto.randomUUID(),
    build: platform.build,
    now: () => Date.now(),
    schedule: (run: () => void, ms: number) => void setTimeout(run, ms),
    onAdopted: () => void runPass(),
  };

  const day = buildAllDay();
  // Record opens the all-day screen when the account asks for that mode or
  // a day is already running.
  const openRecord = async (title: string | null): Promise<void> => {
    const pressedBy = page().sessionUser();
    const running = await day.live().then((l) => l.running, () => false);
    if (!running && !wantsAllDay()) return void flow.open(title ? { title } : {});
    try {
      await day.open(pressedBy);
      allDay.show(true);
    } catch (err) {
      page().report('all_day_open', err);
      nav.recordClosed();
    }
  };

  onStartStep('application', async () => {
    document.title = uiText('appName');
    markPointerStill();
    const signedIn = platform.apiBase !== '' && currentToken() !== null;
    page().usage('app_opened', { signed_in: signedIn });
    if (signedIn && isUnverified()) void verifySession().catch(() => {});
    render(
      <>
        <Shell router={nav} flow={flow} onRecord={record} mainRef={mainRef} />
        <LinkOfferDialog copy={(t) => navigator.clipboard.writeText(t)} />
        <LineDialogs onAnswered={(c) => nav.toCall(c.from ?? '', c.name, c.callId ?? undefined)} />
      </>,
      root,
    );
    loadQueue();
    startNotesEdits();
    void runPass();
    void adoptOrphans(orphanDeps);
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') void adoptOrphans(orphanDeps);
    });
    if (platform.apiBase === '') {
      page().usage('app_not_configured', {});
      nav.toFatal(uiText('notConfigured'), uiText('notConfiguredHint'));
      return;
    }
    if (!signedIn) {
      nav.toSignIn(null);
      return;
    }
    loadCachedProfile();
    void refreshAccounts().catch(() => {});
    void refreshProfile().catch(() => {});
    void refreshTeam().catch(() => {});
    nav.toList();
    if (await day.live().then((l) => l.running, () => false)) {
      allDay.show(true);
      void nav.toRecord();
      return;
    }
    const running = liveSummary(await statusWithin(recorder));
    if (running?.meetingId) void nav.toRecord();
  });

  onStartStep('crashReports', () => startCrashReports());
  onStartStep('liveAssistUpkeep', () => startAssistUpkeep());

  onStartStep('recordPresses', async () => {
    const presses = {
      invoke,
      account: () => page().sessionUser(),
      open: () => void nav.toRecord(),
      showWindow: () => void invoke('show_window', {}).catch(() => {}),
      openReport: () => {},
      openRecordScreen: () => void nav.toRecord(),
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
      if (link) void nav.toRecord({ title: link.title });
    });
  });

  onStartStep('callOffers', async () => {
    linkCallOffers({
      offersOn: () => offersSetting.get(),
      mutedApps: () => mutedOffersSetting.get(),
      muteApp: (app) => mutedOffersSetting.set([...mutedOffersSetting.get().filter((m) => m.name !== app.name), app]),
      // Accepting while a recording runs only shows its screen.
      openRecord: async (w) => {
        if (w.start) taken = w.meeting ? { meeting: w.meeting, at: Date.now() } : null;
        await nav.toRecord(w.meeting?.title ? { title: w.meeting.title } : {});
      },
    });
    await startCallOffers();
  });

  onStartStep('stuckNotice', async () => {
    const stuck = new StuckNotice({ invoke, attention: (on) => attention.hold('stuck', on) });
    await listenEvent('capture://stuck', (e) => stuck.event(e.payload));
    stuck.startStatus(await recorder.status().catch(() => null));
  });

  onStartStep('permissionHelper', async () => {
    await listenEvent('nupi://permission-helper', (e) => page().usage('permission_helper', { what: e.payload as never }));
  });

  onStartStep('updates', () => void startUpdateWatch(root));

  // The in-app phone line, only where the page can carry WebRTC and a client exists.
  onStartStep('phoneCalls', () => {
    const load = lineClientLoader();
    if (load === null || !lineAvailable()) return;
    const audio = document.createElement('audio');
    audio.id = 'nupi-call-audio';
    audio.autoplay = true;
    audio.hidden = true;
    document.body.append(audio);
    const line = new AppLine({
      login: () => apiCall('mePhoneLogin', 'POST', {}, { json: {} }),
      load,
      audio: () => audio,
      recording: () => ['starting', 'recording', 'stopping'].includes(flow.state.phase),
      micAllowed: () =>
        callMicAllowed({
          media: navigator.mediaDevices ?? null,
          permission: micPermission,
          remembered: () => callMicSetting.get(),
          remember: () => callMicSetting.set(true),
          ask: askMic,
          usage: (name, props) => page().usage(name, props),
        }),
      decline: (id) => apiCall('callDecline', 'POST', { id }, { json: {} }),
      usage: (name, props) => page().usage(name, props),
      report: (area, err) => page().report(area, err),
      ringer: audioRinger(),
    });
    setPageLine(line);
    // On while the account's calls are open and its settings say "app".
    let round = 0;
    const follow = async () => {
      const mine = ++round;
      if (page().tokenOf(null) === null || profile()?.callsOpen !== true) return line.want(false);
      try {
        const s = phoneSettingsOf(await apiCall('mePhone', 'GET', {}));
        if (mine === round) line.want(s.callsVia === 'app');
      } catch (err) {
        page().report('call_app_line', err);
      }
    };
    onSignedInChanged(() => void follow());
    onSessionSwitched(() => void follow());
    onProfileChanged(() => void follow());
    void follow();
  });

  // The pill shows dictation while it is active and the engine can hear its triggers.
  let pill: PillDriver | null = null;
  let armingNow: Arming | null = null;
  const pillWants = () => pill?.setDictation(armingNow !== null && armingNow.active && armingNow.permitted === true);

  const styles = new PillStyles({
    report: (area, err, facts) => page().report(area, err, facts),
    emit: (name, payload) => emitEvent(name, payload),
    user: () => (armingNow?.active === true && page().tokenOf(null) !== null ? sessionUserId() : null),
  });

  onStartStep('linuxInput', async () => {
    const device = new DeviceSync({
      invoke,
      report: (area, err, facts) => page().report(area, err, facts),
      usage: (name, props) => page().usage(name, props),
      emit: (name, payload) => emitEvent(name, payload),
      user: () => (armingNow?.active === true && page().tokenOf(null) !== null ? sessionUserId() : null),
      language: () => dictationLanguage(uiLanguage),
      push: () => armingNow?.pushAll() ?? Promise.resolve(),
    });
    const arming = new Arming({
      pickUp: () => device.pickUp(),
      settingsChanged: () => void device.report(),
      invoke,
      report: (area, err, facts) => page().report(area, err, facts),
      usage: (name, props) => page().usage(name, props),
      emit: (name, payload) => emitEvent(name, payload),
      openSettings: () => nav.toProfile({ place: 'dictation' }),
      language: () => dictationLanguage(uiLanguage),
      mic: () => dictationMicSetting.get(),
    });
    setPageArming(arming);
    armingNow = arming;
    // Dictation is active while the signed-in account's profile offers it.
    const follow = () => {
      const user = page().tokenOf(null) !== null ? sessionUserId() : null;
      const was = arming.active;
      void arming.follow(user !== null && profileFacts().profileDictation ? user : null);
      pillWants();
      if (arming.active) void styles.refresh();
      else if (was) void styles.clear();
    };
    arming.onPermission(() => pillWants());
    onSignedInChanged(follow);
    onSessionSwitched(follow);
    onProfileChanged(follow);
    window.addEventListener('focus', () => void arming.focused());
    // Another page of the program changed a dictation setting.
    window.addEventListener('storage', (e) => {
      if (e.key?.startsWith('nupi.dictation.') || e.key?.startsWith('nupi.desktop.dictate.')) void device.report();
    });
    await listenEvent('nupi://linux-input-failed', (e) => void arming.inputFailed(e.payload));
    follow();
  });

  // One upload loop for the page: the controller's rescue waits on it.
  const uploads = new DictationUploads({
    invoke,
    report: (area, err, facts) => page().report(area, err, facts),
    usage: (name, props) => page().usage(name, props),
  });
  let dictation: DictationController | null = null;

  const tip = new HeyTip({
    user: () => (page().tokenOf(null) !== null ? sessionUserId() : null),
    allowed: () => armingNow?.active === true && armingNow.permitted === true,
    // The profile's mark that the assistant was used; unknown until the profile is.
    usedAssistant: () => {
      const p = profile();
      return p === null ? null : p.heyNupiUsed === true;
    },
    me: () => {
      const u = sessionUser();
      return u ? { name: u.name ?? '', email: u.email ?? '' } : null;
    },
    meetings: async () => (await loadMeetings()).filter((m) => m.status === 'done').map((m) => ({ title: m.title, speakers: m.speakers.map((name) => ({ name })) })),
    keyLabel: () => triggerLabel(triggersSetting.get(), uiText('dictRightKey')),
    emit: (name, payload) => emitEvent(name, payload),
    usage: (name, props) => page().usage(name, props),
    report: (area, err) => page().report(area, err),
  });
  const recordingNow = () => ['starting', 'recording', 'stopping'].includes(flow.state.phase);
  const talk = new Talk({
    invoke,
    emit: (name, payload) => emitEvent(name, payload),
    report: (area, err, facts) => page().report(area, err, facts),
    usage: (name, props) => page().usage(name, props),
    post: (name, body, signal) => apiCall(name, 'POST', {}, signal ? { json: body, signal } : { json: body }),
    user: () => (page().tokenOf(null) !== null ? sessionUserId() : null),
    recording: recordingNow,
    uiLanguage: () => uiLanguage,
    type: (text, language) => dictation?.typeForVoice(text, language) ?? Promise.resolve('failed'),
    openAsk: (question) => {
      void invoke('show_window', {}).catch(() => {});
      nav.toAsk(question === null ? {} : { question });
    },
    screen: () => nav.screenName,
    surface: platform.surface,
    build: platform.build,
    learned: () => tip.learned(),
    tipCounters: () => tip.counters(),
    pasted: () => tip.pasted(),
  });

  onStartStep('dictation', async () => {
    const c = new DictationController({
      invoke,
      emit: (name, payload) => emitEvent(name, payload),
      report: (area, err, facts) => page().report(area, err, facts),
      usage: (name, props) => page().usage(name, props),
      epoch: () => armingNow?.epoch ?? 0,
      user: () => (page().tokenOf(null) !== null ? sessionUserId() : null),
      active: () => armingNow?.active === true,
      uiLanguage: () => uiLanguage,
      build: platform.build,
      uploads,
      styles: { refresh: () => void styles.refresh(), picked: () => styles.picked() },
      voice: talk,
    });
    dictation = c;
    type P<T> = { payload: T };
    await listenEvent('dictate-pressed', (e: P<never>) => void c.pressed(e.payload));
    await listenEvent('dictate-final', (e: P<never>) => void c.final(e.payload));
    await listenEvent('dictate-dropped', (e: P<never>) => c.dropped(e.payload));
    await listenEvent('dictate-failed', (e: P<never>) => c.failed(e.payload));
    await listenEvent('dictate-kept', (e: P<never>) => c.keptAudio(e.payload));
    await listenEvent('dictate-early', (e: P<never>) => c.early(e.payload));
    await listenEvent('nupi://pill-shown', (e: P<never>) => c.pillShown(e.payload));
    const heard = (name: string) => (e: P<unknown>) => {
      const p = (e.payload ?? {}) as { error?: unknown; what?: unknown; why?: unknown };
      page().usage(name.replace(/^nupi:\/\//, '').replace(/-/g, '_'), {});
      if (p.error) page().report(name, new Error(String(p.error)));
      else if (p.what === 'failed') page().report(name, new Error(String(p.why ?? 'failed')));
    };
    for (const name of ['dictate-release-unheard', 'dictation-quote', 'nupi://dictation-after']) await listenEvent(name, heard(name));
    for (const name of ['dictate-unheard', 'dictate-sound-failed']) {
      await listenEvent(name, (e: P<unknown>) => page().report(name, new Error(JSON.stringify(e.payload ?? null))));
    }
  });

  onStartStep('voiceKeys', async () => {
    setPageTalk(talk);
    await talk.start();
    type P<T> = { payload: T };
    await listenEvent('dictate-double-tap', (e: P<never>) => talk.doubleTap(e.payload));
    // The key ends an open conversation, else the phrase the pill shows as heard.
    await listenEvent('hey-nupi-key', () => void (talk.endBy('key') || dictation?.conversationEnded()));
    await listenEvent('hey-nupi-release', () => talk.released());
    await listenEvent('nupi://linux-talk', (e: P<never>) => talk.talkEvent(e.payload));
    onSignedInChanged(() => talk.accountChanged());
    onSessionSwitched(() => talk.accountChanged());
    let was = recordingNow();
    flow.onChange(() => {
      const now = recordingNow();
      if (now && !was) talk.recordingStarted();
      was = now;
    });
  });

  onStartStep('deliveryListeners', async () => {
    await listenEvent('nupi://dictation-learned', (e: { payload: never }) => void dictation?.learned(e.payload, () => {}));
  });

  onStartStep('dictationUploads', async () => {
    uploads.schedule(10_000);
    onSignedInChanged(() => {
      if (sessionUserId() !== null) uploads.schedule(5_000);
    });
    window.addEventListener('online', () => uploads.schedule(1_000));
  });

  const captionKey = (k: string) => `caption${k[0]!.toUpperCase()}${k.slice(1)}` as Parameters<typeof uiText>[0];
  const captions = new CaptionsDriver({
    invoke,
    liveAssist: (payload) => invoke('plugin:capture|live_assist', { payload }),
    report: (area, err, facts) => page().report(area, err, facts),
    labels: () => Object.fromEntries(LABEL_NAMES.map((k) => [k, uiText(captionKey(k))])) as StripLabels,
    // No caption translation is offered on this system yet.
    translationTarget: () => null,
    // The record screen holds the running recording's captions; the native side already showed the window.
    openCaptions: (_id, focus) => {
      // Without a running recording the record screen would start one.
      if (flow.state.id === null || !['starting', 'recording', 'stopping'].includes(flow.state.phase)) return;
      void nav.toRecord();
      if (focus) window.focus();
    },
  });

  onStartStep('pillDriver', async () => {
    const views = new MeetingViews();
    pill = new PillDriver({
      invoke,
      emitTo: (label, name, payload) => emitEventTo(label, name, payload),
      report: (area, err, facts) => page().report(area, err, facts),
      usage: (name, props) => page().usage(name, props),
      spot: () => pillSpotSetting.get(),
      startedAt: performance.timeOrigin,
    });
    let view: MeetingView | null = null;
    const follow = (s: typeof flow.state) => {
      view = views.view(s);
      pill?.setMeeting(view);
    };
    flow.onChange(follow);
    await listenEvent('nupi://pill-meeting-ready', () => void pill?.ready());
    const acts = new MeetingActs({
      invoke,
      report: (area, err, facts) => page().report(area, err, facts),
      usage: (name, props) => page().usage(name, props),
      current: () => ({ view, stopping: flow.state.phase === 'stopping' }),
      signedIn: () => sessionUserId() !== null,
      toRecord: async () => void (await nav.toRecord()),
    });
    await listenEvent('nupi://pill-meeting-shown', (e) => acts.shown(e.payload));
    await listenEvent('nupi://pill-meeting-open', (e) => void acts.open(e.payload));
    follow(flow.state);
    pillWants();
    // Captions end with the recording.
    flow.onChange((s) => {
      if (s.id === null || !['starting', 'recording', 'stopping'].includes(s.phase)) void captions.end();
    });
    await listenEvent('nupi-captions-action', (e) => void captions.action(e.payload));
  });

  onStartStep('pillListeners', async () => {
    await listenEvent('nupi://pill-error', (e) => page().report('dictation_pill_move', new Error(String(e.payload))));
    await listenEvent('nupi://pill-act', (e) => {
      const p = (e.payload ?? {}) as { act?: unknown };
      if (p.act === 'style') void styles.refresh();
      else if (p.act === 'style_pick') void styles.pick(e.payload as never);
      else if (p.act === 'hey_end') void (talk.endBy('person') || dictation?.conversationEnded());
      else if (p.act === 'hey_yes' || p.act === 'hey_no') talk.answer(p.act === 'hey_yes');
      else if (p.act === 'tip_shown') tip.shown();
      else if (p.act === 'tip_gone') tip.gone((e.payload as { why?: unknown }).why);
      pillAct(e.payload, {
        invoke,
        report: (area, err, facts) => page().report(area, err, facts),
        usage: (name, props) => page().usage(name, props),
        openDictationSettings: () => nav.toProfile({ place: 'dictation' }),
        language: () => dictationLanguage(uiLanguage),
        mic: () => dictationMicSetting.get(),
      });
    });
    await listenEvent<string>('nupi://pill-move', (e) => {
      if (['bottom', 'top', 'left', 'right'].includes(e.payload)) page().usage('pill_moved', { spot: e.payload });
    });
  });

  onStartStep('secondCopy', async () => {
    await listenEarly('nupi://second-copy', () => page().usage('second_copy', {}));
  });

  const ready = runStartOrder(afterNextPaint).finally(() => (root.dataset.ready = 'true'));
  const noticeDeps = {
    runningMeeting: () => (['starting', 'recording', 'stopping'].includes(flow.state.phase) ? flow.state.id : null),
    toRecord: () => void nav.toRecord(),
    toDetail: (id: string) => nav.toDetail(id),
    toAsk: () => nav.toAsk(),
  };
  const open = (kind: NoticeKind, id: string | null): Promise<void> => {
    // Opening the ask notice answers it; the still and stuck notices wait for their own answer.
    if (kind === 'ask') attention.hold('ask', false);
    return openNotice(kind, id, noticeDeps);
  };
  return { flow, menu, router: nav, ready, openNotice: open };
}
