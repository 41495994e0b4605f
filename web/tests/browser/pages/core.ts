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

const seen: string[] = [];
theme.onThemeApplied((t) => seen.push(t));

Object.assign(window, {
  nupiCore: { api, paths, platform, settings, storage, strings, theme, event, themeSeen: seen },
});
document.getElementById('ready')!.textContent = 'ready';
