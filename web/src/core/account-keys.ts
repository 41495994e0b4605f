// Tokens of the other accounts this device has used, the account that owns
// each recording, and the account merges the server made. The session
// store empties the tokens at every sign-in, loss and sign-out.
import { readJson, readText, removeKey, writeJson } from './storage';

const KEYS = 'nupi.account-keys';
const OWNERS = 'nupi.parked-owner';
const MERGES = 'nupi.merged-accounts';
export const OWNER_CAP = 400;
export const MERGE_STEPS = 16;

function textMap(value: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return out;
  for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
    if (k !== '' && typeof v === 'string' && v !== '') out[k] = v;
  }
  return out;
}

const sameMap = (a: Record<string, string>, b: Record<string, string>): boolean =>
  JSON.stringify(Object.entries(a)) === JSON.stringify(Object.entries(b));

function writeMap(key: typeof KEYS | typeof OWNERS | typeof MERGES, map: Record<string, string>): boolean {
  if (Object.keys(map).length === 0) return removeKey(key);
  return writeJson(key, map) && sameMap(textMap(readJson(key)), map);
}

// ---- account tokens ------------------------------------------------------

// The parsed map of the last stored text: the scrubber asks for the held
// tokens on every event, and a read of the text is cheaper than a parse.
let lastRaw: string | null = null;
let lastMap: Record<string, string> = {};

export function heldTokens(): Record<string, string> {
  const raw = readText(KEYS);
  if (raw !== lastRaw) {
    lastRaw = raw;
    let parsed: unknown;
    try {
      parsed = raw === null ? undefined : JSON.parse(raw);
    } catch {
      parsed = undefined;
    }
    lastMap = textMap(parsed);
  }
  return { ...lastMap };
}

export function tokenOf(account: string): string | null {
  return heldTokens()[account] ?? null;
}

export function heldAccounts(): string[] {
  return Object.keys(heldTokens());
}

/** Keeps the account's token; true when it was stored and read back. */
export function keepToken(account: string, token: string): boolean {
  if (account === '' || token === '') return false;
  const map = heldTokens();
  map[account] = token;
  return writeMap(KEYS, map);
}

export function forgetAccount(account: string): void {
  const map = heldTokens();
  if (!(account in map)) return;
  delete map[account];
  writeMap(KEYS, map);
}

/** Drops every account that maps to the token. */
export function forgetToken(token: string): void {
  const map = heldTokens();
  let changed = false;
  for (const [a, t] of Object.entries(map)) {
    if (t === token) {
      delete map[a];
      changed = true;
    }
  }
  if (changed) writeMap(KEYS, map);
}

export function forgetAllTokens(): void {
  removeKey(KEYS);
}

// ---- recording owners ----------------------------------------------------

// Entries set in this page life win over stored ones, so an owner survives
// a storage that stopped keeping writes.
const ownersNow = new Map<string, string>();

/** Records the owner; true when it is stored and reads back. */
export function recordOwner(recordingId: string, account: string): boolean {
  if (recordingId === '' || account === '') return false;
  ownersNow.set(recordingId, account);
  const map = textMap(readJson(OWNERS));
  delete map[recordingId];
  map[recordingId] = account;
  const ids = Object.keys(map);
  for (const old of ids.slice(0, Math.max(0, ids.length - OWNER_CAP))) delete map[old];
  return writeMap(OWNERS, map);
}

export function ownerOf(recordingId: string): string | null {
  return ownersNow.get(recordingId) ?? textMap(readJson(OWNERS))[recordingId] ?? null;
}

/** The owner of the id, or of the id without a trailing "-" and digits. */
export function ownerOfPiece(id: string): string | null {
  const own = ownerOf(id);
  if (own !== null) return own;
  const m = /^(.+)-\d+$/.exec(id);
  return m ? ownerOf(m[1]!) : null;
}

/** Moves every recording of one account to another; answers how many moved. */
export function moveOwners(from: string, to: string): number {
  if (from === to) return 0;
  let moved = 0;
  for (const [id, a] of ownersNow) if (a === from) ownersNow.set(id, to);
  const map = textMap(readJson(OWNERS));
  for (const [id, a] of Object.entries(map)) {
    if (a === from) {
      map[id] = to;
      moved++;
    }
  }
  if (moved > 0) writeMap(OWNERS, map);
  return moved;
}

// ---- merges --------------------------------------------------------------

export function merges(): Record<string, string> {
  return textMap(readJson(MERGES));
}

/** Notes that `from` was merged into `to`; true when it reads back. */
export function recordMerge(from: string, to: string): boolean {
  if (from === to) return true;
  const map = merges();
  map[from] = to;
  return writeMap(MERGES, map);
}

/** The account an id was finally merged into, following at most 16 steps. */
export function mergedInto(account: string): string {
  const map = merges();
  let at = account;
  for (let i = 0; i < MERGE_STEPS; i++) {
    const next = map[at];
    if (next === undefined || next === at) break;
    at = next;
  }
  return at;
}

/** For tests: forget the owners of this page life. */
export function resetAccountKeys(): void {
  ownersNow.clear();
}
