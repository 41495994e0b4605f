// The in-app line's dialogs over any screen: the ring dialog of an incoming
// call (the tone plays while it shows) and the question whether the
// microphone may carry calls.
import { useEffect, useRef, useState } from 'preact/hooks';
import { fillPlaceholders, uiText } from '../../i18n/index';
import { Sheet } from '../screens/ui';
import { currentLine, onPageLine, type AppLine, type LineCall } from './app-line';
import { formatNumber } from './phone';

type Asking = { blocked: boolean; done(yes: boolean): void } | null;
let asking: Asking = null;
const askListeners = new Set<() => void>();

/** Asks whether the microphone may be used; null while the question already shows. */
export function askMic(blocked: boolean): Promise<boolean> | null {
  if (asking) return null;
  return new Promise((resolve) => {
    asking = {
      blocked,
      done: (yes) => {
        asking = null;
        for (const f of askListeners) f();
        resolve(yes);
      },
    };
    for (const f of askListeners) f();
  });
}

function MicDialog() {
  const [q, setQ] = useState<Asking>(asking);
  useEffect(() => {
    const f = () => setQ(asking);
    askListeners.add(f);
    return () => void askListeners.delete(f);
  }, []);
  if (!q) return null;
  return (
    <Sheet question={uiText('callMicTitle')} testId="call-mic" cancelLabel={uiText('callMicNot')} confirm={{ label: uiText('callMicAllow'), onConfirm: () => q.done(true) }} onClose={() => q.done(false)}>
      <p>{uiText(q.blocked ? 'callMicBlocked' : 'callMicWhy')}</p>
    </Sheet>
  );
}

function RingDialog({ line, onAnswered }: { line: AppLine; onAnswered(call: LineCall): void }) {
  const [call, setCall] = useState<LineCall | null>(line.ringing);
  const answer = useRef<HTMLButtonElement>(null);
  useEffect(() => line.onChange(() => setCall(line.ringing)), [line]);
  useEffect(() => answer.current?.focus(), [call]);
  if (!call) return null;
  const number = call.from ? formatNumber(call.from) : '';
  return (
    <div class="sheet-scrim" data-layer="sheet">
      <div class="sheet call-ring" role="alertdialog" aria-modal="true" aria-labelledby="call-ring-title" aria-describedby="call-ring-note" data-testid="call-ring">
        <h2 id="call-ring-title" class="sheet-question" data-testid="call-ring-title">
          {fillPlaceholders(uiText('callInTitle'), { name: call.name ?? number })}
        </h2>
        {number && (
          <p class="call-number" data-testid="call-ring-number">
            {number}
          </p>
        )}
        <p id="call-ring-note">{uiText('callInRecorded')}</p>
        <div class="sheet-buttons">
          <button type="button" class="btn btn-danger" data-testid="call-ring-decline" onClick={() => void line.declineRing()}>
            {uiText('callInDecline')}
          </button>
          <button
            type="button"
            class="btn btn-primary"
            data-testid="call-ring-answer"
            ref={answer}
            onClick={() =>
              void line.answerRing().then((c) => {
                if (c) onAnswered(c);
              })
            }
          >
            {uiText('callInAnswer')}
          </button>
        </div>
      </div>
    </div>
  );
}

/** The page's line dialogs; the ring dialog once the line exists. */
export function LineDialogs({ onAnswered }: { onAnswered(call: LineCall): void }) {
  const [line, setLine] = useState(currentLine());
  useEffect(() => onPageLine(() => setLine(currentLine())), []);
  return (
    <>
      {line && <RingDialog line={line} onAnswered={onAnswered} />}
      <MicDialog />
    </>
  );
}
