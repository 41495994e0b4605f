// Every local-storage key the pages use, in one place, with its owner.
// A key not listed here cannot be read or written through the storage
// wrapper; the types below make that a compile error.

export type KeyOwner =
  | 'session'
  | 'accounts'
  | 'uploads'
  | 'notes'
  | 'usage'
  | 'settings'
  | 'calendar'
  | 'dictation'
  | 'allday'
  | 'captions'
  | 'updates'
  | 'assistant'
  | 'linking'
  | 'notices'
  | 'screen-videos'
  | 'legacy';

/** How the value is written: JSON text, a flag text, or plain text. */
export type KeyForm = 'json' | 'flag' | 'text';

export interface KeyEntry {
  readonly owner: KeyOwner;
  readonly form: KeyForm;
  /** Longest list kept under this key; the oldest entries go first. */
  readonly cap?: number;
}

const json = (owner: KeyOwner, cap?: number): KeyEntry => (cap === undefined ? { owner, form: 'json' } : { owner, form: 'json', cap });
const flag = (owner: KeyOwner): KeyEntry => ({ owner, form: 'flag' });
const text = (owner: KeyOwner): KeyEntry => ({ owner, form: 'text' });

export const STORAGE_KEYS = {
  // session
  'nupi.session': json('session'),
  'nupi.token': text('session'),
  'nupi.user': json('session'),
  'nupi.prior': text('session'),
  'nupi.emailAsked': json('session', 5),
  'nupi.had-account': flag('session'),
  // accounts and owners
  'nupi.account-keys': json('accounts'),
  'nupi.merged-accounts': json('accounts'),
  'nupi.parked-owner': json('accounts', 400),
  'nupi.me': json('accounts'),
  'nupi.region': json('accounts'),
  'nupi.team.told': json('accounts'),
  // upload queue
  'nupi.pending': json('uploads'),
  'nupi.uploaded': json('uploads', 500),
  'nupi.uploaded.ids': json('uploads', 500),
  'nupi.refused.ids': json('uploads', 500),
  'nupi.parked-resent': json('uploads'),
  'nupi.duplicateOf': json('uploads'),
  'nupi.diedRecording': json('uploads'),
  'nupi.start-parked': json('uploads'),
  // notes
  'nupi.notes': json('notes'),
  'nupi.notes.edits': json('notes'),
  // usage events
  'nupi.ph.anon': text('usage'),
  'nupi.ph.queue': json('usage', 100),
  'nupi.ph.session': json('usage'),
  // settings
  lang: text('settings'),
  theme: text('settings'),
  'nupi.dictation.lang': text('settings'),
  'nupi.dictation.mic': text('settings'),
  'nupi.desktop.dictate.mouse': json('settings'),
  'nupi.desktop.dictate.pillSpot': text('settings'),
  'nupi.desktop.dictate.tick': flag('settings'),
  'nupi.desktop.dictate.quote': flag('settings'),
  'nupi.desktop.dictate.floatingDots': flag('settings'),
  'nupi.desktop.hey.wake': flag('settings'),
  'nupi.desktop.offers': flag('settings'),
  'nupi.desktop.offers.muted': json('settings'),
  'nupi.reminder': json('settings'),
  recordingLimit: text('settings'),
  aloud: flag('settings'),
  'aloud.said': json('settings', 200),
  'nupi.desktop.mic': json('settings'),
  'nupi.desktop.output': json('settings'),
  'nupi.callMic': flag('settings'),
  'nupi.desktop.permission.micSwitch': text('settings'),
  // calendar and offers
  'nupi.calendars': json('calendar'),
  'nupi.offers': json('calendar'),
  // dictation
  'nupi.dictation.styles': json('dictation'),
  'nupi.dictations.unsent': json('dictation'),
  'nupi.dictate.lang': text('dictation'),
  // all-day recording
  'nupi.allday.meetings': json('allday'),
  'nupi.allday.noted': json('allday'),
  'nupi.allday.carry': json('allday'),
  'nupi.allday.counted': json('allday'),
  'nupi.allday.logged': json('allday'),
  'nupi.allday.progress': json('allday'),
  'nupi.allday.places': json('allday'),
  'nupi.allday.placesOwed': json('allday'),
  // captions
  'nupi.captions.request': json('captions'),
  'nupi.captions.lines': json('captions'),
  // updates
  'nupi.update.told': text('updates'),
  'nupi.update.behind': json('updates'),
  // assistant and chat
  'nupi.chat.hintGone': flag('assistant'),
  'nupi.chat.opens': json('assistant'),
  'nupi.invite.away': json('assistant'),
  // linking
  'nupi.shared-link': json('linking'),
  'nupi.join-link': json('linking'),
  'nupi.eight-link': json('linking'),
  'nupi.watchLink': json('linking'),
  'nupi.watchCrossing': json('linking'),
  // notices and prompts
  'nupi.notify.spent': json('notices'),
  'nupi.photos.asking': json('notices'),
  'nupi.photos.offered': json('notices', 200),
  'nupi.camera.roll': json('notices'),
  'nupi.attachments': json('notices'),
  'nupi.phoneCalls': json('notices'),
  // screen videos
  'nupi.screen-video-lost': json('screen-videos'),
  'nupi.screen-video-discarded': json('screen-videos'),
  'nupi.screen-video-save': json('screen-videos'),
  // an older key, removed whenever the main page starts
  'nupi.desktop.source': text('legacy'),
} as const satisfies Record<string, KeyEntry>;

/** Keys made of a fixed prefix and an id. */
export const STORAGE_PREFIXES = {
  'nupi.importFiled.': json('uploads'),
  'nupi.firstSteps.calendarOffered.': flag('calendar'),
  'nupi.mailbox.after.': json('calendar'),
  'nupi.allday.name:': text('allday'),
  'nupi.captions.size.': text('captions'),
  'nupi.heyDiscover.': json('assistant'),
  'nupi.live-transcription-disclosed.': flag('assistant'),
  'nupi.script-offered.': flag('assistant'),
  'nupi.watchFiled.': json('linking'),
} as const satisfies Record<string, KeyEntry>;

/** Keys of the window's session storage (not shared between windows). */
export const SESSION_KEYS = {
  'nupi.permissions.restartDue': json('notices'),
} as const satisfies Record<string, KeyEntry>;

export type FixedKey = keyof typeof STORAGE_KEYS;
export type KeyPrefix = keyof typeof STORAGE_PREFIXES;
export type SessionKey = keyof typeof SESSION_KEYS;

declare const prefixedBrand: unique symbol;
/** A key built from a registered prefix and an id. */
export type PrefixedKey = string & { readonly [prefixedBrand]: KeyPrefix };

export type StorageKey = FixedKey | PrefixedKey;

export function prefixedKey(prefix: KeyPrefix, id: string): PrefixedKey {
  return (prefix + id) as PrefixedKey;
}

/** The registry entry of a stored key, or undefined for a key of no owner. */
export function keyEntry(key: string): KeyEntry | undefined {
  if (Object.hasOwn(STORAGE_KEYS, key)) return STORAGE_KEYS[key as FixedKey];
  for (const prefix of Object.keys(STORAGE_PREFIXES) as KeyPrefix[]) {
    if (key.startsWith(prefix) && key.length > prefix.length) return STORAGE_PREFIXES[prefix];
  }
  return undefined;
}
