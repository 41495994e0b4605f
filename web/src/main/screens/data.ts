// What the screens read from the product's server, as the screens use it.
// Answers are checked field by field: a missing or odd field reads as absent.
import { apiCall } from '../../core/paths';

export interface MeetingRow {
  id: string;
  title: string | null;
  startedAt: string | null;
  durationSec: number | null;
  status: string;
  speakers: string[];
}

export interface Meeting extends MeetingRow {
  summary: string;
  transcript: string;
  notes: string;
  speakerNames: Record<string, string>;
  labels: string[];
  visibility: string | null;
}

export interface Person {
  id: string;
  name: string;
  email: string | null;
  meetings: number;
  lastMetAt: string | null;
  topics: string[];
}

export interface Script {
  id: string;
  title: string;
  questions: string[];
}

const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const strs = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
const obj = (v: unknown): Record<string, unknown> => (v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const list = (v: unknown, key: string): unknown[] => {
  const a = Array.isArray(v) ? v : obj(v)[key];
  return Array.isArray(a) ? a : [];
};

/** Final statuses: nothing more will change on the server. */
export const FINAL = new Set(['done', 'failed', 'noaudio']);

export function meetingRowOf(v: unknown): MeetingRow | null {
  const o = obj(v);
  const id = str(o.id);
  if (!id) return null;
  return {
    id,
    title: str(o.title),
    startedAt: str(o.startedAt),
    durationSec: num(o.durationSec),
    status: str(o.status) ?? 'done',
    speakers: strs(o.speakers),
  };
}

export function meetingOf(v: unknown): Meeting | null {
  const row = meetingRowOf(v);
  if (!row) return null;
  const o = obj(v);
  const names: Record<string, string> = {};
  for (const [k, n] of Object.entries(obj(o.speakerNames))) if (typeof n === 'string') names[k] = n;
  return {
    ...row,
    summary: str(o.summary) ?? '',
    transcript: str(o.transcript) ?? '',
    notes: str(o.notes) ?? '',
    speakerNames: names,
    labels: strs(o.labels),
    visibility: str(o.visibility),
  };
}

export async function loadMeetings(): Promise<MeetingRow[]> {
  const a = await apiCall('recordings', 'GET', {});
  return list(a, 'recordings')
    .map(meetingRowOf)
    .filter((m): m is MeetingRow => m !== null)
    .sort((x, y) => (y.startedAt ?? '').localeCompare(x.startedAt ?? ''));
}

export async function loadMeeting(id: string): Promise<Meeting> {
  const m = meetingOf(await apiCall('recording', 'GET', { id }));
  if (!m) throw new Error('the meeting answer holds no id');
  return m;
}

function personOf(v: unknown): Person | null {
  const o = obj(v);
  const id = str(o.id);
  if (!id) return null;
  return { id, name: str(o.name) ?? id, email: str(o.email), meetings: num(o.meetings) ?? 0, lastMetAt: str(o.lastMetAt), topics: strs(o.topics) };
}

export async function loadPeople(): Promise<Person[]> {
  return list(await apiCall('people', 'GET', {}), 'people')
    .map(personOf)
    .filter((p): p is Person => p !== null);
}

export async function loadPerson(id: string): Promise<{ person: Person; meetings: MeetingRow[]; notes: string }> {
  const a = obj(await apiCall('person', 'GET', { id }));
  const person = personOf(a.person ?? a);
  if (!person) throw new Error('the person answer holds no id');
  return { person, meetings: list(a, 'meetings').map(meetingRowOf).filter((m): m is MeetingRow => m !== null), notes: str(a.notes) ?? '' };
}

export async function renamePerson(id: string, name: string): Promise<void> {
  await apiCall('person', 'PATCH', { id }, { json: { name } });
}

function scriptOf(v: unknown): Script | null {
  const o = obj(v);
  const id = str(o.id);
  if (!id) return null;
  return { id, title: str(o.title) ?? '', questions: strs(o.questions) };
}

export async function loadScripts(): Promise<Script[]> {
  return list(await apiCall('scripts', 'GET', {}), 'scripts')
    .map(scriptOf)
    .filter((s): s is Script => s !== null);
}

export async function addScript(title: string, questions: string[]): Promise<void> {
  await apiCall('scripts', 'POST', {}, { json: { title, questions } });
}

export async function removeScript(id: string): Promise<void> {
  await apiCall('script', 'DELETE', { id });
}

export async function useScript(id: string): Promise<void> {
  await apiCall('scriptUses', 'POST', { id }, { json: { next: true } });
}

export interface AssistantState {
  id: string;
  name: string;
  connected: boolean;
}

export async function loadAssistants(): Promise<AssistantState[]> {
  return list(await apiCall('meetingAssistant', 'GET', {}), 'assistants').flatMap((v) => {
    const o = obj(v);
    const id = str(o.id);
    return id ? [{ id, name: str(o.name) ?? id, connected: o.connected === true }] : [];
  });
}

export async function askQuestion(question: string): Promise<string> {
  const a = obj(await apiCall('ask', 'POST', {}, { json: { question } }));
  return str(a.answer) ?? '';
}

export interface Brief {
  title: string;
  startsAt: string | null;
  people: string[];
  questions: string[];
}

export async function loadBrief(event: string): Promise<Brief> {
  const a = obj(await apiCall('calendarBrief', 'GET', {}, { query: { event } }));
  return { title: str(a.title) ?? '', startsAt: str(a.startsAt), people: strs(a.people), questions: strs(a.questions) };
}

export async function lookWatchCode(code: string): Promise<string | null> {
  const a = obj(await apiCall('watchCodesLook', 'POST', {}, { json: { code } }));
  return str(a.device);
}

export async function connectWatch(code: string): Promise<void> {
  await apiCall('watchCodesConnect', 'POST', {}, { json: { code } });
}

export interface SharedMeeting {
  title: string | null;
  owner: string | null;
  startedAt: string | null;
  summary: string;
}

export async function loadShared(id: string): Promise<SharedMeeting> {
  let a: unknown;
  try {
    a = await apiCall('shared', 'GET', { id });
  } catch (err) {
    const status = (err as { status?: unknown }).status;
    throw typeof status === 'number' ? new Error(`the share link answered ${status}`) : err;
  }
  const o = obj(a);
  return { title: str(o.title), owner: str(o.owner), startedAt: str(o.startedAt), summary: str(o.summary) ?? '' };
}

export async function connectedCalendars(): Promise<{ id: string; provider: string; email: string | null }[]> {
  return list(await apiCall('calendars', 'GET', {}), 'calendars').flatMap((v) => {
    const o = obj(v);
    const id = str(o.id);
    return id ? [{ id, provider: str(o.provider) ?? '', email: str(o.email) }] : [];
  });
}

export const countOf = (a: unknown, key: string): number => list(a, key).length;
