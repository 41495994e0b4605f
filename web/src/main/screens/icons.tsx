// The screens' line icons: Lucide's (ISC) under their own names, three of
// our own, and the skip arrow. All are inline SVG on a 24 × 24 box, drawn
// in the current text colour and hidden from assistive technology: the
// button that holds one carries the name.
import type { JSX } from 'preact';
import { ArrowRightLeft, ArrowUp, AudioLines, Bell, Bookmark, Calendar, CalendarClock, Camera, Check, ChevronDown, ChevronUp, Clock, Copy, Delete, Download, Ellipsis, FileDown, FilePlus, FileText, Flag, Folder, Gift, Globe, Grip, GripVertical, Images, Info, KeyRound, Laptop, Lightbulb, Link, ListChecks, ListPlus, Lock, LogOut, Mail, Maximize, Merge, MessageSquare, Mic, MicOff, Monitor, MonitorSmartphone, Moon, Paperclip, Phone, Play, Plus, QrCode, RefreshCw, Search, Share2, Shield, SlidersHorizontal, Sparkles, Square, SquareCheck, Sun, Tag, ToggleRight, Trash, Undo2, User, UserPlus, Users, Volume2, VolumeX, Watch, WifiOff, X } from 'lucide';

const LUCIDE = {
  'arrow-right-left': ArrowRightLeft,
  'arrow-up': ArrowUp,
  'audio-lines': AudioLines,
  'bell': Bell,
  'bookmark': Bookmark,
  'calendar': Calendar,
  'calendar-clock': CalendarClock,
  'camera': Camera,
  'check': Check,
  'chevron-down': ChevronDown,
  'chevron-up': ChevronUp,
  'clock': Clock,
  'copy': Copy,
  'delete': Delete,
  'download': Download,
  'ellipsis': Ellipsis,
  'file-down': FileDown,
  'file-plus': FilePlus,
  'file-text': FileText,
  'flag': Flag,
  'folder': Folder,
  'gift': Gift,
  'globe': Globe,
  'grip': Grip,
  'grip-vertical': GripVertical,
  'images': Images,
  'info': Info,
  'key-round': KeyRound,
  'laptop': Laptop,
  'lightbulb': Lightbulb,
  'link': Link,
  'list-checks': ListChecks,
  'list-plus': ListPlus,
  'lock': Lock,
  'log-out': LogOut,
  'mail': Mail,
  'maximize': Maximize,
  'merge': Merge,
  'message-square': MessageSquare,
  'mic': Mic,
  'mic-off': MicOff,
  'monitor': Monitor,
  'monitor-smartphone': MonitorSmartphone,
  'moon': Moon,
  'paperclip': Paperclip,
  'phone': Phone,
  'play': Play,
  'plus': Plus,
  'qr-code': QrCode,
  'refresh-cw': RefreshCw,
  'search': Search,
  'share-2': Share2,
  'shield': Shield,
  'sliders-horizontal': SlidersHorizontal,
  'sparkles': Sparkles,
  'square': Square,
  'square-check': SquareCheck,
  'sun': Sun,
  'tag': Tag,
  'toggle-right': ToggleRight,
  'trash': Trash,
  'undo-2': Undo2,
  'user': User,
  'user-plus': UserPlus,
  'users': Users,
  'volume-2': Volume2,
  'volume-x': VolumeX,
  'watch': Watch,
  'wifi-off': WifiOff,
  'x': X,
} as const;

type Node = readonly (readonly [string, Readonly<Record<string, string | number | undefined>>])[];

// Drawn here: "meetings" (three dots with lines), "scripts" (a tick and three
// lines) and "people" (two heads).
const DRAWN = {
  meetings: [
    ['circle', { cx: '4', cy: '6', r: '1' }],
    ['circle', { cx: '4', cy: '12', r: '1' }],
    ['circle', { cx: '4', cy: '18', r: '1' }],
    ['path', { d: 'M9 6h11' }],
    ['path', { d: 'M9 12h11' }],
    ['path', { d: 'M9 18h7' }],
  ],
  scripts: [
    ['path', { d: 'm3 7 2 2 4-4' }],
    ['path', { d: 'M13 7h8' }],
    ['path', { d: 'M3 13h18' }],
    ['path', { d: 'M3 19h12' }],
  ],
  people: [
    ['circle', { cx: '9', cy: '8', r: '3.5' }],
    ['path', { d: 'M2.5 20a6.5 6.5 0 0 1 13 0' }],
    ['path', { d: 'M16 4.7a3.5 3.5 0 0 1 0 6.6' }],
    ['path', { d: 'M18.5 14.4A6.5 6.5 0 0 1 21.5 20' }],
  ],
} as const satisfies Record<string, Node>;

export type IconName = keyof typeof LUCIDE | keyof typeof DRAWN;

export const ICON_NAMES: readonly IconName[] = [...Object.keys(LUCIDE), ...Object.keys(DRAWN)] as IconName[];

function nodeOf(name: IconName): Node {
  return (LUCIDE as Record<string, Node>)[name] ?? (DRAWN as Record<string, Node>)[name] ?? [];
}

function Parts({ node }: { node: Node }) {
  return (
    <>
      {node.map(([tag, attrs], i) => {
        const Tag = tag as unknown as keyof JSX.IntrinsicElements;
        return <Tag key={i} {...(attrs as Record<string, string>)} />;
      })}
    </>
  );
}

const svgProps = (size: number, cls: string | undefined) => ({
  xmlns: 'http://www.w3.org/2000/svg',
  width: size,
  height: size,
  viewBox: '0 0 24 24',
  fill: 'none',
  stroke: 'currentColor',
  'stroke-width': 2,
  'stroke-linecap': 'round' as const,
  'stroke-linejoin': 'round' as const,
  'aria-hidden': 'true' as const,
  focusable: 'false' as const,
  class: cls ? `icon ${cls}` : 'icon',
});

export function Icon({ name, size = 18, class: cls }: { name: IconName; size?: number; class?: string }) {
  return (
    <svg {...svgProps(size, cls)} data-icon={name}>
      <Parts node={nodeOf(name)} />
    </svg>
  );
}

/** A round arrow with the seconds it skips, back (left) or forward. */
export function SkipIcon({ sec, forward, size = 20 }: { sec: number; forward: boolean; size?: number }) {
  return (
    <svg {...svgProps(size, forward ? 'skip skip-forward' : 'skip')} data-icon={forward ? 'skip-forward' : 'skip-back'}>
      <path d={forward ? 'M20 12a8 8 0 1 1-2.34-5.66' : 'M4 12a8 8 0 1 0 2.34-5.66'} />
      <path d={forward ? 'M20 4v4h-4' : 'M4 4v4h4'} />
      <text x="12" y="15.5" text-anchor="middle" font-size="8" font-weight="600" stroke="none" fill="currentColor">
        {String(sec)}
      </text>
    </svg>
  );
}
