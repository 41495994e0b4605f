// A native bridge for unit tests in the shim's wire form: scripted answers
// (values, errors, sequences, delays, calls that never answer), events the
// test sends, and every call recorded with its time.
import { vi } from 'vitest';
import type { EventHandler, NativeBridge } from '../../src/shell/event';

export type Step = { value?: unknown; error?: string; delayMs?: number; never?: boolean } | ((args: Record<string, unknown>) => unknown);
export type Script = Step | { seq: Step[] };

export interface FakeBridge extends NativeBridge {
  calls: Array<{ cmd: string; args: Record<string, unknown>; at: number }>;
  script: Map<string, Script>;
  answer(cmd: string, s: Script): void;
  send(event: string, payload: unknown, target?: string | null): void;
  named(cmd: string): Array<Record<string, unknown>>;
}

export function installBridge(label = 'main'): FakeBridge {
  const handlers = new Map<number, { event: string; target: string | null; handler: EventHandler }>();
  let next = 1;
  const seqAt = new Map<string, number>();
  const b: FakeBridge = {
    label,
    calls: [],
    script: new Map(),
    answer(cmd, s) {
      b.script.set(cmd, s);
      seqAt.delete(cmd);
    },
    invoke(cmd, args) {
      b.calls.push({ cmd, args: structuredClone(args ?? {}), at: Date.now() });
      if (cmd === 'plugin:event|listen' || cmd === 'plugin:event|unlisten') return Promise.resolve(null);
      const s = b.script.get(cmd);
      let step: Step | undefined;
      if (s && typeof s === 'object' && 'seq' in s) {
        const i = seqAt.get(cmd) ?? 0;
        step = s.seq[Math.min(i, s.seq.length - 1)];
        seqAt.set(cmd, i + 1);
      } else step = s as Step | undefined;
      if (step === undefined) return Promise.resolve(null);
      if (typeof step === 'function') {
        try {
          return Promise.resolve(step(args));
        } catch (e) {
          return Promise.reject(e);
        }
      }
      const st = step;
      if (st.never) return new Promise(() => {});
      const settle = (): Promise<unknown> => (st.error !== undefined ? Promise.reject(st.error) : Promise.resolve(structuredClone(st.value ?? null)));
      if (st.delayMs) return new Promise((r) => setTimeout(r, st.delayMs)).then(settle);
      return settle();
    },
    on(event, target, handler) {
      const id = next++;
      handlers.set(id, { event, target, handler });
      return id;
    },
    off(id) {
      handlers.delete(id);
    },
    send(event, payload, target = null) {
      for (const h of [...handlers.values()]) {
        if (h.event !== event) continue;
        if (h.target !== null && target !== null && h.target !== target) continue;
        h.handler({ event, target, payload });
      }
    },
    named(cmd) {
      return b.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
  };
  vi.stubGlobal('__NUPI_IPC__', b);
  return b;
}
