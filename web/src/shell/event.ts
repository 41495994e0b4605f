// The pages' bridge to the native side: command calls and events.
//
// The native shell injects `window.__NUPI_IPC__` into every window of ours
// before any page script runs; this module only gives it its call forms.

export interface NativeEvent<T = unknown> {
  /** Event name. */
  event: string;
  /** Label the event was sent to, or null when it went to every window. */
  target: string | null;
  payload: T;
}

export type EventHandler<T = unknown> = (event: NativeEvent<T>) => void;
export type Unlisten = () => void;

/** What the native shell injects; also what tests stand in for. */
export interface NativeBridge {
  /** Label of this window. */
  readonly label: string;
  /** Rejects with the native error text (a string). */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Local listener registry; returns an id for `off`. */
  on(event: string, target: string | null, handler: EventHandler): number;
  off(id: number): void;
}

declare global {
  interface Window {
    __NUPI_IPC__?: NativeBridge;
  }
}

/** What a page replaced by a reload or navigation is told when it calls. */
export const PAGE_REPLACED = 'this page was replaced';

function bridge(): NativeBridge {
  // A replaced page can still run late steps, and its global lookups reach
  // the new page's window: through its bridge it would listen and act (abandon
  // a press, say) in the new page's name. Its own document is detached.
  if (typeof document !== 'undefined' && document.defaultView === null) throw PAGE_REPLACED;
  const b = (globalThis as { __NUPI_IPC__?: NativeBridge }).__NUPI_IPC__;
  if (!b) throw 'native bridge unavailable';
  return b;
}

/** Calls a native command; the promise rejects with the native error text. */
export function invokeCommand<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  let b: NativeBridge;
  try {
    b = bridge();
  } catch (e) {
    return Promise.reject(e);
  }
  return b.invoke(cmd, args) as Promise<T>;
}

/**
 * Listens for an event. Without a target the handler hears the event
 * wherever it is sent; with a target it hears events sent to that window
 * (and events sent to every window). The returned function stops it.
 */
export async function listenEvent<T = unknown>(
  name: string,
  handler: EventHandler<T>,
  target?: string,
): Promise<Unlisten> {
  const b = bridge();
  const t = target ?? null;
  const id = b.on(name, t, handler as EventHandler);
  try {
    await b.invoke('plugin:event|listen', { event: name, target: t });
  } catch (e) {
    b.off(id);
    throw e;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    b.off(id);
    b.invoke('plugin:event|unlisten', { event: name, target: t }).catch(() => {});
  };
}

/** Sends an event to every listener of every window (and native listeners). */
export function emitEvent(name: string, payload?: unknown): Promise<void> {
  return invokeCommand<void>('plugin:event|emit', { event: name, payload: payload ?? null });
}

/** Sends an event to one window. */
export function emitEventTo(label: string, name: string, payload?: unknown): Promise<void> {
  return invokeCommand<void>('plugin:event|emit_to', { target: label, event: name, payload: payload ?? null });
}

/**
 * Listens first, then takes what the native side queued for this name
 * before any page listened, so each payload arrives exactly once.
 */
export async function listenEarly<T = unknown>(name: string, handler: (payload: T) => void): Promise<Unlisten> {
  const unlisten = await listenEvent<T>(name, (e) => handler(e.payload));
  let queued: unknown;
  try {
    queued = await invokeCommand<unknown>('early_take', { event: name });
  } catch (e) {
    unlisten();
    throw e;
  }
  if (Array.isArray(queued)) for (const p of queued) handler(p as T);
  return unlisten;
}
