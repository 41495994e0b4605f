// Permission helper panel page. Linux never opens this panel; the page is
// built all the same so that the compiled-in set is complete.
import '../theme';
import { markDistribution } from '../i18n';
import { invokeCommand, listenEvent } from '../shell/event';
import { bootHelper } from './helper-panel';

markDistribution();
void bootHelper(document, { invoke: invokeCommand, listen: (name, handler) => listenEvent(name, handler) });
