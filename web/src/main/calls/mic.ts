// Whether the microphone may carry a call on the in-app line. A permission
// already granted answers at once; one remembered from an earlier call is
// tested by opening the microphone; otherwise the user is asked first.

export interface MicDeps {
  media: { getUserMedia(c: MediaStreamConstraints): Promise<MediaStream> } | null;
  permission(): Promise<string | null>;
  /** "nupi.callMic" is "1". */
  remembered(): boolean;
  remember(): void;
  /** Asks the user; null when a dialog is already on screen. */
  ask(blocked: boolean): Promise<boolean> | null;
  usage(name: string, props: Record<string, unknown>): void;
}

export async function callMicAllowed(d: MicDeps): Promise<boolean> {
  const was = d.media ? await d.permission().catch(() => null) : null;
  const answer = (granted: boolean) => {
    d.usage('call_app', { action: 'mic', granted, was });
    return granted;
  };
  if (!d.media) return answer(false);
  if (was === 'granted') return answer(true);
  const open = async () => {
    try {
      const s = await d.media!.getUserMedia({ audio: true });
      for (const t of s.getTracks()) t.stop();
      return true;
    } catch {
      return false;
    }
  };
  if (was !== 'denied' && d.remembered()) return answer(await open());
  const asked = d.ask(was === 'denied');
  if (asked === null || !(await asked)) return answer(false);
  const ok = await open();
  if (ok) d.remember();
  return answer(ok);
}

/** The browser's microphone permission state, when it tells. */
export async function micPermission(): Promise<string | null> {
  const p = await globalThis.navigator?.permissions?.query({ name: 'microphone' as PermissionName });
  return p?.state ?? null;
}
