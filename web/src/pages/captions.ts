// Live captions page: the strip in the borderless captions window.
import '../theme';
import { emitEventTo, invokeCommand, listenEvent } from '../shell/event';
import { bootCaptions } from './captions-strip';

void bootCaptions(document, {
  invoke: invokeCommand,
  listen: (name, handler) => listenEvent(name, (e) => handler(e.payload)),
  emit: (name, payload) => emitEventTo('main', name, payload),
  frame: (cb) => requestAnimationFrame(cb),
});
