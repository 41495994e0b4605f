// The update watch as the main page starts it: the bar sits above the
// screens, outside the part of the page the screens redraw.
import { page } from '../../core/page-links';
import { platform } from '../../core/platform';
import { flushUsage } from '../../core/usage';
import { fillPlaceholders, uiText } from '../../i18n/index';
import { invokeCommand } from '../../shell/event';
import { barModel, mountUpdateBar } from './bar';
import { watchUpdates, type UpdateWatch } from './watch';

export function startUpdateWatch(screens: HTMLElement): UpdateWatch {
  const host = document.createElement('div');
  host.className = 'update-bar-host';
  screens.parentElement?.insertBefore(host, screens);
  const bar = barModel();
  mountUpdateBar(host, bar, uiText('dismiss'));
  const p = platform();
  return watchUpdates({
    idleHolds: () => invokeCommand('idle_holds'),
    bundleReplaced: () => invokeCommand('bundle_replaced'),
    showWindow: () => invokeCommand('show_window'),
    requestRestart: () => invokeCommand('request_restart'),
    bar,
    texts: {
      ready: (version) => fillPlaceholders(uiText('updateReady'), { version }),
      relaunch: uiText('updateRelaunch'),
      failed: (version) => fillPlaceholders(uiText('updateFailed'), { version }),
    },
    usage: (e, props) => page().usage(e, props),
    report: (k, err, props) => page().report(k, err, props),
    flush: () => flushUsage(),
    surface: p.surface,
    build: p.build,
  });
}
