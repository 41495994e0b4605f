import { describe, expect, it } from 'vitest';
import { placeNamed, visiblePlaces, type PlaceFacts } from './places';

const base: PlaceFacts = {
  hostsDictation: true,
  profileDictation: true,
  teamKnown: true,
  hasTeam: false,
  ownsTeam: false,
  teamCovers: false,
  teamsOffer: false,
  eight: false,
  hasWorkspaces: false,
  personalBesideCompany: false,
};

const names = (f: Partial<PlaceFacts>): string[] => visiblePlaces({ ...base, ...f }).map((p) => p.place);

describe('settings places', () => {
  it('shows the places in their order, with their groups', () => {
    const all = visiblePlaces({ ...base, teamsOffer: true, eight: true, hasWorkspaces: true, hasTeam: true, ownsTeam: true, teamCovers: true });
    expect(all.map((p) => [p.place, p.group])).toEqual([
      ['app', null],
      ['team', 'teamPlace'],
      ['spaces', 'teamPlace'],
      ['labels', 'teamPlace'],
      ['signin', 'grpAccount'],
      ['devices', 'grpAccount'],
      ['apikeys', 'grpAccount'],
      ['calendar', 'grpMeetings'],
      ['teams', 'grpMeetings'],
      ['eight', 'grpMeetings'],
      ['reminders', 'grpMeetings'],
      ['recording', 'grpMeetings'],
      ['dictation', 'grpMeetings'],
      ['shared', 'grpPrivacy'],
      ['privacy', 'grpPrivacy'],
      ['about', null],
    ]);
  });

  it.each<[string, Partial<PlaceFacts>, string, boolean]>([
    ['dictation without the platform', { hostsDictation: false }, 'dictation', false],
    ['dictation without the profile offer', { profileDictation: false }, 'dictation', false],
    ['dictation with both', {}, 'dictation', true],
    ['API keys before the team state is known', { teamKnown: false }, 'apikeys', false],
    ['API keys without a team', {}, 'apikeys', true],
    ['API keys for a team member', { hasTeam: true, ownsTeam: false }, 'apikeys', false],
    ['API keys for the team owner', { hasTeam: true, ownsTeam: true }, 'apikeys', true],
    ['Teams without the offer', {}, 'teams', false],
    ['Teams with the offer', { teamsOffer: true }, 'teams', true],
    ['8x8 without a company', {}, 'eight', false],
    ['8x8 with a company', { eight: true }, 'eight', true],
    ['spaces without workspaces', {}, 'spaces', false],
    ['spaces with workspaces', { hasWorkspaces: true }, 'spaces', true],
    ['spaces in the personal account beside a company one', { hasWorkspaces: true, personalBesideCompany: true }, 'spaces', false],
    ['team in the personal account beside a company one', { personalBesideCompany: true }, 'team', false],
    ['team otherwise', {}, 'team', true],
  ])('%s', (_what, facts, place, shown) => {
    expect(names(facts).includes(place)).toBe(shown);
  });

  it('puts labels under the team group only while a team covers the account', () => {
    const group = (teamCovers: boolean) => visiblePlaces({ ...base, teamCovers }).find((p) => p.place === 'labels')?.group;
    expect(group(true)).toBe('teamPlace');
    expect(group(false)).toBeNull();
  });

  it('fails on an unknown place with the exact text', () => {
    expect(placeNamed('devices')).toBe('devices');
    expect(() => placeNamed('nowhere')).toThrowError(new Error('Настройки has no place named nowhere'));
    // Byte for byte, Cyrillic included.
    try {
      placeNamed('x');
    } catch (err) {
      expect(Buffer.from((err as Error).message, 'utf8').toString('hex')).toBe(Buffer.from('Настройки has no place named x', 'utf8').toString('hex'));
    }
  });
});
