// One screen record per router operation: which component draws it, and
// what it stops when it is left. Other parts of the page plug their own
// screens in by name.
import type { ComponentChild } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { uiText } from '../../i18n/index';
import type { DeviceMenu } from '../devices';
import type { RecordFlow } from '../record-flow';
import { RecordScreen } from '../record-screen';
import type { ScreenCtx } from './ctx';
import { MeetingScreen } from './meeting';
import { MeetingsScreen } from './meetings';
import { TalkScreen } from '../voice/talk-screen';
import { CallScreen, CallSheet, PhoneScreen } from '../calls/screens';
import { AskScreen, AssistantScreen, BriefScreen, CalendarWelcomeScreen, FatalScreen, SharedScreen, WatchScreen } from './others';
import { PeopleScreen, PersonScreen } from './people';
import type { Router, ScreenArgs, ScreenName, ScreenRecord } from './router';
import { ScriptsScreen } from './scripts';
import { SettingsScreen } from './settings';
import { SignInScreen } from './signin';
import { useFlowState } from './shell';
import { Loading } from './ui';

// The recording screen inside the shell; before the flow has left idle (the
// recorder's status is still being asked) a spinner holds its place.
function RecordHost({ flow, menu, allDay }: { flow: RecordFlow; menu: DeviceMenu; allDay: ScreenCtx['allDay'] }) {
  const s = useFlowState(flow);
  const [, redraw] = useState(0);
  useEffect(() => allDay?.onChange(() => redraw((n) => n + 1)), [allDay]);
  const body = allDay?.shown ? allDay.screen() : s.phase === 'idle' ? <Loading /> : <RecordScreen flow={flow} menu={menu} />;
  return (
    <section class="screen record" data-testid="screen-record">
      {body}
    </section>
  );
}

type Plugged = (args: ScreenArgs, nav: Router) => ScreenRecord;
const plugged = new Map<ScreenName, Plugged>();

/** Lets another part of the page draw one of the router's screens. */
export function plugScreen(name: ScreenName, build: Plugged): void {
  plugged.set(name, build);
}

export function screenBuilder(ctx: Omit<ScreenCtx, 'nav'>, menu: DeviceMenu): (args: ScreenArgs, nav: Router) => ScreenRecord {
  return (args, nav) => {
    const own = plugged.get(args.name);
    if (own) return own(args, nav);
    const c: ScreenCtx = { ...ctx, nav };
    const rec = (node: ComponentChild, extra: Partial<ScreenRecord> = {}): ScreenRecord => ({ name: args.name, node, ...extra });
    switch (args.name) {
      case 'meetings':
        c.beforeList?.();
        return rec(<MeetingsScreen ctx={c} search={args.search} key={Math.random()} />);
      case 'record':
        return rec(<RecordHost flow={c.flow} menu={menu} allDay={c.allDay} />);
      case 'meeting':
        return rec(<MeetingScreen ctx={c} id={args.id} key={args.id} />, { meetingId: args.id });
      case 'profile':
        return rec(<SettingsScreen ctx={c} place={args.place} inOverlay={args.inOverlay} key={Math.random()} />);
      case 'people':
        return rec(<PeopleScreen ctx={c} />);
      case 'person':
        return rec(<PersonScreen ctx={c} id={args.id} key={args.id} />);
      case 'scripts':
        return rec(<ScriptsScreen ctx={c} />);
      case 'assistant':
        return rec(<AssistantScreen ctx={c} />);
      case 'ask':
        return rec(<AskScreen ctx={c} question={args.question} />);
      case 'brief':
        return rec(<BriefScreen ctx={c} event={args.event} key={args.event.id} />);
      case 'watch-connect':
        return rec(<WatchScreen ctx={c} />);
      case 'shared':
        return rec(<SharedScreen ctx={c} id={args.id} key={args.id} />);
      case 'signin':
        return rec(<SignInScreen ctx={c} error={args.error} key={Math.random()} />);
      case 'calendar-welcome':
        return rec(<CalendarWelcomeScreen ctx={c} />);
      case 'fatal':
        return rec(<FatalScreen title={args.title} hint={args.hint} />);
      case 'talk':
        return rec(<TalkScreen ctx={c} />);
      case 'calls':
        return rec(<CallSheet ctx={c} />);
      case 'call':
        return rec(<CallScreen ctx={c} to={args.to} name={args.contact} answered={args.answered} key={Math.random()} />);
      case 'phone':
        return rec(<PhoneScreen ctx={c} />);
    }
  };
}
