// The shared core as a page loads it, with its modules handed to the
// browser tests through one window global.
import * as api from '../../../src/core/api';
import * as paths from '../../../src/core/paths';
import * as platform from '../../../src/core/platform';
import * as settings from '../../../src/core/settings';
import * as storage from '../../../src/core/storage';
import * as strings from '../../../src/i18n/index';
import * as theme from '../../../src/theme/index';
import * as event from '../../../src/shell/event';
import * as accountKeys from '../../../src/core/account-keys';
import * as accounts from '../../../src/core/accounts';
import * as breadcrumbs from '../../../src/core/breadcrumbs';
import * as profile from '../../../src/core/profile';
import * as reports from '../../../src/core/reports';
import * as session from '../../../src/core/session';
import * as signin from '../../../src/core/signin';
import * as trips from '../../../src/core/trips';
import * as usage from '../../../src/core/usage';
import * as wiring from '../../../src/core/wiring';

const seen: string[] = [];
theme.onThemeApplied((t) => seen.push(t));

Object.assign(window, {
  nupiCore: { api, paths, platform, settings, storage, strings, theme, event, themeSeen: seen },
  nupiAccounts: { accountKeys, accounts, breadcrumbs, profile, reports, session, signin, trips, usage, wiring },
});
document.getElementById('ready')!.textContent = 'ready';

import * as importFlow from '../../../src/main/import/flow';
Object.assign(window, { nupiImport: { flow: importFlow } });
