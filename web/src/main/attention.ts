// The main window's request for attention (the window manager's urgency
// mark), held while any notice waits for the user. The stuck, still and ask
// notices come and go on their own; one being answered must not clear the
// mark another still needs, so the request follows the set of holders.
import { page } from '../core/page-links';
import { invokeCommand } from '../shell/event';

export type AttentionWhy = 'stuck' | 'still' | 'ask';

export class WindowAttention {
  private readonly held = new Set<AttentionWhy>();
  constructor(private readonly send: (on: boolean) => Promise<unknown>) {}

  /** Holds or lets go of the request for one notice; the window hears only changes of the whole. */
  hold(why: AttentionWhy, on: boolean): void {
    const before = this.held.size > 0;
    if (on) this.held.add(why);
    else this.held.delete(why);
    const after = this.held.size > 0;
    if (before !== after) this.send(after).catch((err: unknown) => page().report('attention', err, { why }));
  }

  holding(): AttentionWhy[] {
    return [...this.held];
  }
}

let shared: WindowAttention | null = null;

/** The one request of the main window. */
export function windowAttention(): WindowAttention {
  shared ??= new WindowAttention((on) => invokeCommand('plugin:window|request_user_attention', { value: on ? 1 : null }));
  return shared;
}

/**
 * The ask notice has no withdrawal: its request ends when the user comes
 * to the window (or opens the notice, which brings it up).
 */
export function releaseAskOnFocus(target: Pick<Window, 'addEventListener'> = window): void {
  target.addEventListener('focus', () => windowAttention().hold('ask', false));
}

/** For tests. */
export function resetAttention(): void {
  shared = null;
}
