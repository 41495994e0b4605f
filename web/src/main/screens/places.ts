// The settings screen's places, their order, groups and visibility.
import type { UiKey } from '../../i18n/index';

export const PLACES = [
  { place: 'app', label: 'settingsApp', group: null },
  { place: 'team', label: 'tmMembers', group: 'teamPlace' },
  { place: 'spaces', label: 'wsmPlace', group: 'teamPlace' },
  { place: 'labels', label: 'lblPlace', group: 'teamPlace' },
  { place: 'signin', label: 'signInMethods', group: 'grpAccount' },
  { place: 'devices', label: 'devices', group: 'grpAccount' },
  { place: 'apikeys', label: 'akPlace', group: 'grpAccount' },
  { place: 'calendar', label: 'calendars', group: 'grpMeetings' },
  { place: 'teams', label: 'tfPlace', group: 'grpMeetings' },
  { place: 'eight', label: 'e8Place', group: 'grpMeetings' },
  { place: 'reminders', label: 'reminderGroup', group: 'grpMeetings' },
  { place: 'recording', label: 'recordingPlace', group: 'grpMeetings' },
  { place: 'dictation', label: 'dictPlace', group: 'grpMeetings' },
  { place: 'shared', label: 'sharedLinks', group: 'grpPrivacy' },
  { place: 'privacy', label: 'settingsPrivacy', group: 'grpPrivacy' },
  { place: 'about', label: 'about', group: null },
] as const satisfies readonly { place: string; label: UiKey; group: UiKey | null }[];

export type Place = (typeof PLACES)[number]['place'];

export interface PlaceFacts {
  /** The platform hosts dictation. */
  hostsDictation: boolean;
  /** The account profile offers dictation. */
  profileDictation: boolean;
  /** The team state is known (false until the first answer). */
  teamKnown: boolean;
  hasTeam: boolean;
  ownsTeam: boolean;
  /** A team covers the account: "labels" stands under the team group. */
  teamCovers: boolean;
  teamsOffer: boolean;
  /** The profile names an 8x8 company. */
  eight: boolean;
  hasWorkspaces: boolean;
  /** The personal account is open while the user also has a company account. */
  personalBesideCompany: boolean;
}

export interface ShownPlace {
  place: Place;
  label: UiKey;
  group: UiKey | null;
}

export const UNKNOWN_PLACE = 'Настройки has no place named ';

export function isPlace(name: string): name is Place {
  return PLACES.some((p) => p.place === name);
}

/** The place of a name; an unknown one fails with the exact text. */
export function placeNamed(name: string): Place {
  if (!isPlace(name)) throw new Error(UNKNOWN_PLACE + name);
  return name;
}

function shown(place: Place, f: PlaceFacts): boolean {
  switch (place) {
    case 'dictation':
      return f.hostsDictation && f.profileDictation;
    case 'apikeys':
      return f.teamKnown && (!f.hasTeam || f.ownsTeam);
    case 'teams':
      return f.teamsOffer;
    case 'eight':
      return f.eight;
    case 'spaces':
      return f.hasWorkspaces && !f.personalBesideCompany;
    case 'team':
      return !f.personalBesideCompany;
    default:
      return true;
  }
}

/** The places shown, in order, each with the group it stands under. */
export function visiblePlaces(f: PlaceFacts): ShownPlace[] {
  const out: ShownPlace[] = [];
  for (const p of PLACES) {
    if (!shown(p.place, f)) continue;
    const group = p.place === 'labels' && !f.teamCovers ? null : p.group;
    out.push({ place: p.place, label: p.label, group });
  }
  return out;
}
