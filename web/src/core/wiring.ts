// Plugs the session, account, usage and report modules into the API client.
import { connectApi } from './api';
import { heldAccounts, ownerOf, recordOwner, tokenOf } from './account-keys';
import { accountIds } from './accounts';
// The profile cache registers its clear and its reload after a switch.
import './profile';
import { report } from './reports';
import { currentToken, sessionUserId, setSessionReporter, tokenRefused } from './session';
import { track } from './usage';

export function connectCore(): void {
  setSessionReporter((kind, err, props) => void report(kind, err, props));
  connectApi({
    sessionToken: currentToken,
    sessionUserId,
    tokenOf,
    holdsOtherTokens: () => heldAccounts().length > 0,
    ownerOf,
    recordOwner: (id, account) => void recordOwner(id, account),
    accountIds,
    tokenRefused,
    usage: track,
    report: (area, err) => void report(area, err),
  });
}
