// Every path of the product's API server that the pages call, with its
// methods and its caller. Page modules build their paths here, so that an id
// always goes into a path percent-encoded and a method the server does not
// serve on a path is a compile error.
import { apiRequest, publicRequest, type ApiInit, type ApiKind } from './api';

export type Method = 'GET' | 'HEAD' | 'POST' | 'PUT' | 'PATCH' | 'DELETE';
/** Who calls it: the shared page script, or the main page script. */
export type Caller = 'core' | 'main' | 'both';
/** "session": the session token (or the recording owner's); "none": sent without a token. */
export type TokenUse = 'session' | 'none';

export interface PathEntry {
  readonly methods: readonly Method[];
  readonly path: string;
  readonly caller: Caller;
  readonly token: TokenUse;
}

function p<const M extends readonly Method[], const P extends string>(
  methods: M,
  path: P,
  caller: Caller,
  token: TokenUse = 'session',
): { methods: M; path: P; caller: Caller; token: TokenUse } {
  return { methods, path, caller, token };
}

export const API_PATHS = {
  // meetings
  recordings: p(['GET', 'POST'], '/v1/recordings', 'core'),
  recording: p(['GET', 'HEAD', 'PATCH', 'DELETE'], '/v1/recordings/{id}', 'core'),
  recordingSegments: p(['GET'], '/v1/recordings/{id}/segments', 'core'),
  recordingSplit: p(['POST'], '/v1/recordings/{id}/split', 'core'),
  recordingSplitSuggestion: p(['POST'], '/v1/recordings/{id}/split-suggestion', 'core'),
  recordingSpeakers: p(['PUT'], '/v1/recordings/{id}/speakers', 'core'),
  recordingSpeakersRefuse: p(['POST'], '/v1/recordings/{id}/speakers/refuse', 'core'),
  recordingTranscript: p(['POST'], '/v1/recordings/{id}/transcript', 'core'),
  recordingProcess: p(['POST'], '/v1/recordings/{id}/process', 'core'),
  recordingCaptions: p(['POST'], '/v1/recordings/{id}/captions', 'core'),
  recordingRecording: p(['POST'], '/v1/recordings/{id}/recording', 'core'),
  recordingLost: p(['POST'], '/v1/recordings/{id}/lost', 'core'),
  recordingStill: p(['POST'], '/v1/recordings/{id}/still', 'core'),
  recordingAnswer: p(['POST'], '/v1/recordings/{id}/answer', 'core'),
  recordingReport: p(['POST'], '/v1/recordings/{id}/report', 'core'),
  recordingLink: p(['GET', 'POST', 'PATCH', 'DELETE'], '/v1/recordings/{id}/link', 'core'),
  recordingNotesMail: p(['GET', 'POST'], '/v1/recordings/{id}/notes-mail', 'core'),
  recordingSummaryHook: p(['GET', 'POST'], '/v1/recordings/{id}/summary-hook', 'core'),
  recordingPromises: p(['GET'], '/v1/recordings/{id}/promises', 'core'),
  recordingPromise: p(['POST', 'PATCH', 'DELETE'], '/v1/recordings/{id}/promises/{promise}', 'core'),
  recordingPromiseTask: p(['POST'], '/v1/recordings/{id}/promises/{promise}/task', 'core'),
  recordingPromiseReminder: p(['POST', 'PUT', 'DELETE'], '/v1/recordings/{id}/promises/{promise}/reminder', 'core'),
  recordingScript: p(['GET', 'PUT'], '/v1/recordings/{id}/script', 'core'),
  recordingScriptPick: p(['PUT'], '/v1/recordings/{id}/script/pick', 'core'),
  recordingScriptEdit: p(['PUT'], '/v1/recordings/{id}/script/edit', 'core'),
  recordingAttachments: p(['GET', 'POST'], '/v1/recordings/{id}/attachments', 'main'),
  recordingAttachment: p(['GET', 'DELETE'], '/v1/recordings/{id}/attachments/{attachment}', 'main'),
  recordingCatchUp: p(['POST'], '/v1/recordings/{id}/catch-up', 'main'),
  recordingLabelProposal: p(['GET'], '/v1/recordings/{id}/label-proposal', 'main'),
  recordingLabels: p(['POST'], '/v1/recordings/{id}/labels', 'main'),
  recordingLabel: p(['DELETE'], '/v1/recordings/{id}/labels/{label}', 'main'),
  recordingWorkspaces: p(['POST'], '/v1/recordings/{id}/workspaces', 'main'),
  recordingWorkspace: p(['DELETE'], '/v1/recordings/{id}/workspaces/{workspace}', 'main'),
  sharedKeep: p(['POST'], '/v1/shared/{id}/keep', 'core'),
  shared: p(['GET'], '/v1/shared/{id}', 'main', 'none'),
  search: p(['GET'], '/v1/search', 'core'),

  // accounts and session
  authEmailSend: p(['POST'], '/v1/auth/email/send', 'main', 'none'),
  authEmail: p(['POST'], '/v1/auth/email', 'main', 'none'),
  authJoinSend: p(['POST'], '/v1/auth/join/send', 'main', 'none'),
  authJoin: p(['POST'], '/v1/auth/join', 'main', 'none'),
  me: p(['GET', 'DELETE'], '/v1/me', 'both'),
  meDeletion: p(['GET'], '/v1/me/deletion', 'core'),
  accounts: p(['GET'], '/v1/accounts', 'core'),
  accountsSwitch: p(['POST'], '/v1/accounts/switch', 'core'),
  accountsOpened: p(['POST'], '/v1/accounts/opened', 'both'),
  accountsAutoJoin: p(['POST'], '/v1/accounts/auto-join', 'main'),
  accountFor: p(['GET'], '/v1/accounts/for/{id}', 'core'),
  accountForAsk: p(['GET'], '/v1/accounts/for-ask/{id}', 'core'),
  sessions: p(['GET', 'DELETE'], '/v1/sessions', 'core'),
  session: p(['GET', 'DELETE'], '/v1/sessions/{id}', 'core'),
  identities: p(['GET'], '/v1/identities', 'core'),
  identity: p(['GET', 'DELETE'], '/v1/identities/{id}', 'core'),
  identitiesClaim: p(['POST'], '/v1/identities/claim', 'core'),
  workEmail: p(['POST'], '/v1/work-email', 'core'),
  workEmailConfirm: p(['POST'], '/v1/work-email/confirm', 'core'),
  apiKeys: p(['GET', 'POST'], '/v1/api-keys', 'core'),
  apiKey: p(['GET', 'DELETE'], '/v1/api-keys/{id}', 'core'),
  blocks: p(['GET', 'POST'], '/v1/blocks', 'core'),
  block: p(['GET', 'DELETE'], '/v1/blocks/{user}', 'core'),

  // account settings
  meReminder: p(['PUT'], '/v1/me/reminder', 'core'),
  meRecordingLimit: p(['PUT'], '/v1/me/recording-limit', 'core'),
  meAloud: p(['PUT'], '/v1/me/aloud', 'core'),
  meAudioKeep: p(['GET', 'PUT'], '/v1/me/audio-keep', 'core'),
  orgsAudioKeep: p(['GET', 'PUT'], '/v1/orgs/audio-keep', 'core'),
  meDictation: p(['PUT'], '/v1/me/dictation', 'core'),
  meCallsButton: p(['PUT'], '/v1/me/calls-button', 'core'),
  meTickSound: p(['PUT'], '/v1/me/tick-sound', 'core'),
  meNotesNudge: p(['PUT'], '/v1/me/notes-nudge', 'core'),
  meVoices: p(['PUT'], '/v1/me/voices', 'core'),
  mePrivacy: p(['PUT'], '/v1/me/privacy', 'core'),
  meNotice: p(['POST'], '/v1/me/notice', 'core'),
  meAssistantIntro: p(['PUT'], '/v1/me/assistant-intro', 'core'),
  meTodoDest: p(['PUT'], '/v1/me/todo-dest', 'core'),
  meSendFrom: p(['PUT'], '/v1/me/send-from', 'core'),
  meSummaryHook: p(['PUT', 'DELETE'], '/v1/me/summary-hook', 'core'),
  meSummaryHookTest: p(['POST'], '/v1/me/summary-hook/test', 'core'),
  meSummaryHookSlack: p(['POST'], '/v1/me/summary-hook/slack', 'core'),
  meSummaryHookSlackClaim: p(['POST'], '/v1/me/summary-hook/slack/claim', 'core'),
  meDictationSettings: p(['GET', 'PUT'], '/v1/me/dictation/settings', 'main'),
  meDictationDevice: p(['GET', 'PUT'], '/v1/me/dictation/device', 'main'),
  meDictationStyles: p(['GET', 'POST'], '/v1/me/dictation/styles', 'main'),
  meDictationStyle: p(['GET', 'PUT', 'DELETE'], '/v1/me/dictation/styles/{id}', 'main'),

  // calendars, mail and other services
  calendars: p(['GET'], '/v1/calendars', 'core'),
  calendar: p(['GET', 'DELETE'], '/v1/calendars/{id}', 'core'),
  calendarsConnect: p(['POST'], '/v1/calendars/connect', 'core'),
  calendarsClaim: p(['POST'], '/v1/calendars/claim', 'core'),
  calendarUpcoming: p(['GET'], '/v1/calendar/upcoming', 'core'),
  calendarScheduled: p(['POST'], '/v1/calendar/scheduled', 'core'),
  calendarBrief: p(['GET'], '/v1/calendar/brief', 'core'),
  calendarBriefQuestions: p(['POST'], '/v1/calendar/brief/questions', 'core'),
  mailboxConnect: p(['POST'], '/v1/mailbox/connect', 'core'),
  mailboxClaim: p(['POST'], '/v1/mailbox/claim', 'core'),
  mailbox: p(['GET', 'DELETE'], '/v1/mailbox', 'core'),
  teams: p(['GET', 'DELETE'], '/v1/teams', 'core'),
  teamsConnect: p(['POST'], '/v1/teams/connect', 'core'),
  teamsClaim: p(['POST'], '/v1/teams/claim', 'core'),
  eightByEight: p(['GET', 'DELETE'], '/v1/8x8', 'main'),
  eightByEightPeople: p(['GET'], '/v1/8x8/people', 'main'),
  eightByEightArrival: p(['GET'], '/v1/8x8/arrival', 'main'),
  eightByEightArrivalCode: p(['POST'], '/v1/8x8/arrival/code', 'main'),
  eightByEightArrivalConfirm: p(['POST'], '/v1/8x8/arrival/confirm', 'main'),
  eightByEightSetup: p(['POST'], '/v1/8x8/setup', 'main'),
  eightByEightConnect: p(['POST'], '/v1/8x8/connect', 'main'),
  eightByEightAskAdmins: p(['POST'], '/v1/8x8/ask-admins', 'main'),
  eightByEightAskPlace: p(['POST'], '/v1/8x8/ask-place', 'main'),
  links: p(['GET'], '/v1/links', 'core'),

  // people, notes, scripts, labels, workspaces, assistant
  people: p(['GET'], '/v1/people', 'core'),
  person: p(['GET', 'PATCH'], '/v1/people/{id}', 'core'),
  personMerge: p(['POST'], '/v1/people/{id}/merge', 'core'),
  personUnmerge: p(['POST'], '/v1/people/{id}/unmerge', 'core'),
  notes: p(['GET', 'POST'], '/v1/notes', 'core'),
  note: p(['DELETE'], '/v1/notes/{id}', 'core'),
  scripts: p(['GET', 'POST'], '/v1/scripts', 'core'),
  script: p(['GET', 'PUT', 'DELETE'], '/v1/scripts/{id}', 'core'),
  scriptUses: p(['POST'], '/v1/scripts/{id}/uses', 'core'),
  scriptUse: p(['DELETE'], '/v1/scripts/uses/{id}', 'core'),
  labels: p(['GET', 'POST'], '/v1/labels', 'main'),
  label: p(['PATCH', 'DELETE'], '/v1/labels/{id}', 'main'),
  labelDeletePlan: p(['GET'], '/v1/labels/{id}/delete-plan', 'main'),
  labelSettings: p(['PUT'], '/v1/label-settings', 'main'),
  labelProposal: p(['POST'], '/v1/label-proposals/{id}', 'main'),
  workspaces: p(['GET', 'POST'], '/v1/workspaces', 'main'),
  workspace: p(['POST'], '/v1/workspaces/{id}', 'main'),
  ask: p(['GET', 'POST'], '/v1/ask', 'main'),
  askConversation: p(['GET', 'PATCH', 'DELETE'], '/v1/ask/{id}', 'main'),
  askAnswer: p(['POST'], '/v1/ask/{id}/answer', 'main'),
  meetingAssistant: p(['GET', 'PUT'], '/v1/meeting-assistant', 'main'),
  feedback: p(['POST'], '/v1/feedback', 'core'),
  supportEnd: p(['POST'], '/v1/support/end', 'main'),

  // organisations
  orgsMe: p(['GET'], '/v1/orgs/me', 'core'),
  orgsAutoAdmit: p(['PUT'], '/v1/orgs/auto-admit', 'core'),
  orgsWorkLink: p(['POST'], '/v1/orgs/work-link', 'core'),
  orgsInvites: p(['GET', 'POST'], '/v1/orgs/invites', 'core'),
  orgsInvite: p(['DELETE'], '/v1/orgs/invites/{id}', 'core'),
  orgsInviteResend: p(['POST'], '/v1/orgs/invites/{id}/resend', 'core'),
  orgsInvitation: p(['POST'], '/v1/orgs/invitation/{id}', 'core'),
  orgsInviteLink: p(['GET', 'POST'], '/v1/orgs/invite-link/{id}', 'core'),
  orgsRequests: p(['GET', 'POST'], '/v1/orgs/requests', 'core'),
  orgsRequest: p(['DELETE'], '/v1/orgs/requests/{id}', 'core'),
  orgsMember: p(['DELETE'], '/v1/orgs/members/{user}', 'core'),
  orgsMemberRole: p(['PUT'], '/v1/orgs/members/{user}/role', 'core'),
  orgsAdminsTold: p(['POST'], '/v1/orgs/admins/told', 'core'),
  orgsSettings: p(['GET', 'PUT'], '/v1/orgs/settings', 'core'),
  orgsSetting: p(['GET', 'PUT'], '/v1/orgs/settings/{key}', 'core'),
  orgsClaudeConnect: p(['GET', 'PUT'], '/v1/orgs/claude-connect', 'core'),
  orgsBringMeetings: p(['POST'], '/v1/orgs/me/bring-meetings', 'core'),

  // dictation, voice and calls
  dictationKey: p(['POST'], '/v1/dictation/key', 'main'),
  dictationClean: p(['POST'], '/v1/dictation/clean', 'main'),
  dictateClean: p(['POST'], '/v1/dictate/clean', 'main'),
  dictate: p(['POST'], '/v1/dictate', 'main'),
  dictations: p(['GET'], '/v1/dictations', 'main'),
  dictation: p(['PUT', 'DELETE'], '/v1/dictations/{id}', 'main'),
  dictationAgain: p(['POST'], '/v1/dictations/{id}/again', 'main'),
  heySession: p(['POST'], '/v1/hey-nupi/session', 'main'),
  heyTool: p(['POST'], '/v1/hey-nupi/tool', 'main'),
  mePhone: p(['GET', 'PUT'], '/v1/me/phone', 'core'),
  mePhoneProof: p(['POST'], '/v1/me/phone/proof', 'core'),
  mePhoneProofCode: p(['POST'], '/v1/me/phone/proof/code', 'core'),
  mePhoneLogin: p(['POST'], '/v1/me/phone/login', 'core'),
  calls: p(['GET', 'POST'], '/v1/calls', 'core'),
  call: p(['GET', 'DELETE'], '/v1/calls/{id}', 'core'),
  callDecline: p(['POST'], '/v1/calls/{id}/decline', 'core'),
  watchCodesLook: p(['POST'], '/v1/watch-codes/look', 'main'),
  watchCodesConnect: p(['POST'], '/v1/watch-codes/connect', 'main'),

  // service paths, sent without a token
  usage: p(['POST'], '/v1/usage', 'core', 'none'),
  diag: p(['POST'], '/v1/diag', 'core', 'none'),
  minBuild: p(['GET'], '/v1/min-build', 'main', 'none'),
} as const satisfies Record<string, PathEntry>;

export type PathName = keyof typeof API_PATHS;
type Entry<N extends PathName> = (typeof API_PATHS)[N];

/** The brace names of a path pattern: "/a/{id}/b/{x}" → "id" | "x". */
export type ParamsOf<S extends string> = S extends `${string}{${infer P}}${infer Rest}` ? P | ParamsOf<Rest> : never;

export type PathParams<N extends PathName> = [ParamsOf<Entry<N>['path']>] extends [never]
  ? Record<string, never>
  : Record<ParamsOf<Entry<N>['path']>, string | number>;

export type Query = Record<string, string | number | boolean | null | undefined>;

/** Fills a pattern: every value percent-encoded, query keys in the order given. */
export function fillPath(pattern: string, params: Readonly<Record<string, string | number>>, query?: Query): string {
  const path = pattern.replace(/\{(\w+)\}/g, (_m, name: string) => {
    if (!Object.hasOwn(params, name)) throw new Error(`path ${pattern} needs ${name}`);
    const v = String(params[name]);
    if (v === '') throw new Error(`path ${pattern} got an empty ${name}`);
    // "." and ".." name a step up the path even percent-encoded (URL parsers
    // decode "%2E" in dot segments), so no encoding keeps them in place.
    if (v === '.' || v === '..') throw new Error(`path ${pattern} cannot hold the ${name} "${v}"`);
    return encodeURIComponent(v);
  });
  if (!query) return path;
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== null) q.append(k, String(v));
  const s = q.toString();
  return s === '' ? path : `${path}?${s}`;
}

/** The path of a named entry. */
export function apiPath<N extends PathName>(name: N, params: PathParams<N>, query?: Query): string {
  return fillPath(API_PATHS[name].path, params as Record<string, string | number>, query);
}

export interface CallInit extends Omit<ApiInit, 'method' | 'body'> {
  query?: Query;
  /** A JSON body as a value (sent as JSON text), or multipart form data. */
  json?: unknown;
  form?: FormData;
  token?: string;
}

/**
 * Calls a named path with one of its methods. Paths sent without a token go
 * out without one; every other path goes through the token choice.
 */
export function apiCall<T = unknown, N extends PathName = PathName, K extends ApiKind = 'json'>(
  name: N,
  method: Entry<N>['methods'][number],
  params: PathParams<N>,
  init: CallInit = {},
  kind?: K,
) {
  const entry: PathEntry = API_PATHS[name];
  if (!(entry.methods as readonly string[]).includes(method)) {
    return Promise.reject(new Error(`${method} is not served on ${entry.path}`));
  }
  const path = apiPath(name, params, init.query);
  const body = init.form ?? (init.json === undefined ? undefined : JSON.stringify(init.json));
  const req: ApiInit = { method };
  if (body !== undefined) req.body = body;
  if (init.headers) req.headers = init.headers;
  if (init.signal) req.signal = init.signal;
  if (entry.token === 'none') return publicRequest<T>(path, req);
  return apiRequest<T, K>(path, req, kind ?? ('json' as K), init.token);
}
