// What every screen is handed: the router, the recording flow, and the
// page's platform pieces the screens use.
import type { RecordFlow } from '../record-flow';
import type { Router } from './router';
import type { TakeoutPlatform } from './takeout';

export interface ScreenCtx {
  nav: Router;
  flow: RecordFlow;
  takeout: TakeoutPlatform;
  /** Subscribes to the change channel; answers the unsubscribe. */
  live(listener: (kind: string, at: number) => void): () => void;
  /** The change channel is connected. */
  liveUp(): boolean;
  /** The platform hosts dictation. */
  hostsDictation: boolean;
  build: string;
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
}
