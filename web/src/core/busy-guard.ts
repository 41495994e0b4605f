// Keyed holds for work that must run once at a time ("upload_pass",
// "live_push"). A hold whose holder has not been alive within the stale
// time is taken over, with one report saying so.
import { page } from './page-links';

interface Hold {
  token: number;
  aliveAt: number;
  takenAt: number;
}

export class BusyGuard {
  private readonly holds = new Map<string, Hold>();
  private next = 1;

  constructor(
    readonly name: string,
    private readonly staleMs = 30 * 60_000,
  ) {}

  /** A token for the new holder, or null while a live holder has it. */
  take(key = ''): number | null {
    const now = page().now();
    const had = this.holds.get(key);
    if (had && now - had.aliveAt < this.staleMs) return null;
    if (had) {
      const heldSec = Math.floor((now - had.takenAt) / 1000);
      const props: Record<string, unknown> = { busy: this.name, held_sec: heldSec };
      if (key !== '') props.key = key;
      page().report(`busy_${this.name}`, new Error(`${this.name}: held ${heldSec} s with no answer — starting anyway`), props);
    }
    const token = this.next++;
    this.holds.set(key, { token, aliveAt: now, takenAt: now });
    return token;
  }

  alive(token: number, key = ''): void {
    const h = this.holds.get(key);
    if (h && h.token === token) h.aliveAt = page().now();
  }

  free(token: number, key = ''): void {
    const h = this.holds.get(key);
    if (h && h.token === token) this.holds.delete(key);
  }

  held(key = ''): boolean {
    const h = this.holds.get(key);
    return h !== undefined && page().now() - h.aliveAt < this.staleMs;
  }
}
