// What the upload queue, the live push driver and the recording flow need
// from the session, account, usage and report modules. Those modules plug
// themselves in here (as they do into the API client); until then the
// defaults go through the API client alone.
import { reportFailure, tokenForAccount } from './api';

export interface PageLinks {
  usage(event: string, props: Record<string, unknown>): void;
  report(area: string, err: unknown, facts?: Record<string, unknown>): void;
  /** The signed-in account id, or null. */
  sessionUser(): string | null;
  /** The token of an account (the session's for null), or null. */
  tokenOf(account: string | null | undefined): string | null;
  /** The server refused this token. */
  dropToken(token: string): void;
  /** Account merges: the account an id now belongs to. */
  followMerges(account: string): string;
  ownerOf(recordingId: string): string | null;
  recordOwner(recordingId: string, account: string): void;
  now(): number;
}

const defaults: PageLinks = {
  usage: () => {},
  report: (area, err) => reportFailure(area, err),
  sessionUser: () => null,
  tokenOf: (account) => tokenForAccount(account),
  dropToken: () => {},
  followMerges: (a) => a,
  ownerOf: () => null,
  recordOwner: () => {},
  now: () => Date.now(),
};

let links: PageLinks = { ...defaults };

export function linkPage(parts: Partial<PageLinks>): void {
  links = { ...links, ...parts };
}

export function unlinkPage(): void {
  links = { ...defaults };
}

export function page(): PageLinks {
  return links;
}

/** Error text of a native failure (a string) or of an Error. */
export function textOf(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err !== null && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string') return (err as { message: string }).message;
  return String(err);
}
