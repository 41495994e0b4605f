// Dictation pill page: the content of the floating pill window.
import '../theme';
import '../i18n';
import { emitEvent, invokeCommand, listenEvent } from '../shell/event';
import { bootPill } from './pill-page';

const g = globalThis as { __NUPI_PILL_MEETING_BOOT__?: unknown; __NUPI_PILL_LOCAL_HOVER__?: unknown };
void bootPill(document, {
  invoke: invokeCommand,
  emit: emitEvent,
  listen: (name, handler) => listenEvent(name, (e) => handler(e.payload)),
  frame: (cb) => requestAnimationFrame(() => cb()),
  localHover: g.__NUPI_PILL_LOCAL_HOVER__ === true,
  meetingBoot: g.__NUPI_PILL_MEETING_BOOT__ === true,
});
