// What the pill shows, derived afresh from its state at every render: the
// first rule that matches wins.
export type PillSpot = 'bottom' | 'top' | 'left' | 'right';
export type PillPhase = 'rest' | 'opening' | 'listening' | 'writing';
export type PillMenu = 'lang' | 'style' | 'mic';
export type PillControl = 'grip' | 'lang' | 'style' | 'mic' | 'screen' | 'record' | 'app';
export type HeyState = 'heard' | 'connecting' | 'confirm' | 'talking' | 'listening' | 'failed' | string;

export interface PillMeeting {
  token: string;
  mode: 'live' | 'held' | 'warning';
  screen?: { token: string; kind: string; disabled: boolean };
}

export interface PillState {
  dictationOn: boolean;
  floatingAllowed: boolean;
  meeting: PillMeeting | null;
  phase: PillPhase;
  listeningSince: number;
  levels: number[];
  hovered: boolean;
  menu: PillMenu | null;
  drag: number | null;
  copyCard: { id?: number | string; text: string; copied: boolean } | null;
  deaf: boolean;
  /** The restart the deaf card offered was refused. */
  deafFailed: boolean;
  pointed: PillControl | null;
  justDropped: boolean;
  openingId: number | null;
  tipPointed: boolean;
  cardPointed: boolean;
  trouble: { why: 'unheard' | 'lost'; device: string | null } | null;
  conversation: { state: HeyState; question?: string; destroys: boolean; talk?: 'hands_free' | 'push_to_talk' } | null;
  styleName: string;
}

export type PillView =
  | { kind: 'rest' }
  | { kind: 'hover'; meetingOnly: boolean; menu: PillMenu | null; dragging: boolean }
  | { kind: 'card' }
  | { kind: 'deaf' }
  | { kind: 'trouble' }
  | { kind: 'hey'; state: HeyState }
  | { kind: 'hey-confirm' }
  | { kind: 'listening'; seconds: number; levels: number[]; style: string }
  | { kind: 'opening' }
  | { kind: 'writing' };

export function initialPillState(meetingBoot: boolean): PillState {
  return {
    dictationOn: !meetingBoot,
    floatingAllowed: true,
    meeting: null,
    phase: 'rest',
    listeningSince: 0,
    levels: [],
    hovered: false,
    menu: null,
    drag: null,
    copyCard: null,
    deaf: false,
    deafFailed: false,
    pointed: 'mic',
    justDropped: false,
    openingId: null,
    tipPointed: false,
    cardPointed: false,
    trouble: null,
    conversation: null,
    styleName: '',
  };
}

export function pillView(s: PillState, now: number): PillView {
  const live = s.phase === 'listening' || s.phase === 'opening';
  if (!s.dictationOn) {
    return s.meeting && s.floatingAllowed && s.hovered ? { kind: 'hover', meetingOnly: true, menu: null, dragging: s.drag !== null } : { kind: 'rest' };
  }
  if (s.copyCard && !live) return { kind: 'card' };
  if (s.deaf && !live) return { kind: 'deaf' };
  if (s.trouble && !live) return { kind: 'trouble' };
  if (s.conversation?.state === 'heard' && live) return { kind: 'hey', state: 'heard' };
  if (s.conversation && !live) {
    if (s.conversation.state === 'confirm') return { kind: 'hey-confirm' };
    return { kind: 'hey', state: s.conversation.state === 'heard' ? 'connecting' : s.conversation.state };
  }
  if (s.phase === 'listening') {
    return { kind: 'listening', seconds: Math.max(0, Math.floor((now - s.listeningSince) / 1000)), levels: s.levels.slice(-12), style: s.styleName };
  }
  if (s.phase === 'opening' || s.phase === 'writing') return { kind: s.phase };
  if (s.floatingAllowed && (s.hovered || s.menu !== null)) {
    const dragging = s.drag !== null;
    return { kind: 'hover', meetingOnly: false, menu: dragging ? null : s.menu, dragging };
  }
  return { kind: 'rest' };
}
