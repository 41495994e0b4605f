// The stuck-recording notice: posted once per stuck spell, withdrawn when
// capture moves again.
import { page } from '../core/page-links';
import { uiText } from '../i18n/index';

export interface StuckDeps {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** The window's critical request for attention, on or off. */
  attention(on: boolean): void;
}

export class StuckNotice {
  private stuck = false;
  private heard = false;
  constructor(private readonly deps: StuckDeps) {}

  /** From "capture://stuck". */
  event(payload: unknown): void {
    this.heard = true;
    this.apply(payload === true);
  }

  /** The status read once at start, unless an event came first. */
  startStatus(s: { stalled?: boolean; recovering?: boolean } | null): void {
    if (this.heard || !s) return;
    this.apply(s.stalled === true && s.recovering !== true);
  }

  private apply(stuck: boolean): void {
    if (stuck === this.stuck) return;
    this.stuck = stuck;
    if (stuck) {
      this.deps.invoke('post_stuck_notice', { title: uiText('stuckTitle'), body: uiText('stuckBody') }).catch((err: unknown) => page().report('stuck_notice', err));
      this.deps.attention(true);
    } else {
      this.deps.invoke('withdraw_stuck_notice', {}).catch(() => {});
      this.deps.attention(false);
    }
  }
}
