// Opening what a notice is about, in the account it belongs to: the still
// and stuck notices open their meeting (the recording screen while it is
// the one being recorded), the ask notice the assistant conversation.
import { openFromNotification } from '../core/accounts';

export type NoticeKind = 'still' | 'stuck' | 'ask';

export interface NoticeOpenDeps {
  /** The meeting being recorded now, if any. */
  runningMeeting(): string | null;
  toRecord(): void;
  toDetail(id: string): void;
  toAsk(): void;
}

/** `id` is the notice's meeting or conversation; a still or stuck notice without one is the running meeting's. */
export async function openNotice(kind: NoticeKind, id: string | null, deps: NoticeOpenDeps): Promise<void> {
  if (kind === 'ask') {
    if (id) await openFromNotification(id, 'ask', () => deps.toAsk());
    else deps.toAsk();
    return;
  }
  const meeting = id ?? deps.runningMeeting();
  if (!meeting) return deps.toRecord();
  await openFromNotification(meeting, 'meeting', (m) => (m === deps.runningMeeting() ? deps.toRecord() : deps.toDetail(m)));
}
