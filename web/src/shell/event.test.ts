import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  emitEvent,
  emitEventTo,
  invokeCommand,
  listenEarly,
  listenEvent,
  PAGE_REPLACED,
  type EventHandler,
  type NativeBridge,
} from './event';

// A stand-in for the injected bridge: records calls, answers from a table,
// and delivers events the way the native side's filter does.
class FakeBridge implements NativeBridge {
  label = 'main';
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  answers = new Map<string, (args: Record<string, unknown>) => unknown>();
  private listeners = new Map<number, { event: string; target: string | null; handler: EventHandler }>();
  private next = 1;

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const a = this.answers.get(cmd);
    if (!a) return Promise.resolve(null);
    try {
      return Promise.resolve(a(args));
    } catch (e) {
      return Promise.reject(e);
    }
  }
  on(event: string, target: string | null, handler: EventHandler): number {
    const id = this.next++;
    this.listeners.set(id, { event, target, handler });
    return id;
  }
  off(id: number): void {
    this.listeners.delete(id);
  }
  deliver(event: string, payload: unknown, target: string | null = null): void {
    for (const l of this.listeners.values()) {
      if (l.event !== event) continue;
      const hears = target === null || (l.target === null ? target === this.label : l.target === target);
      if (hears) l.handler({ event, target, payload });
    }
  }
  get count(): number {
    return this.listeners.size;
  }
}

let fake: FakeBridge;
const g = globalThis as { __NUPI_IPC__?: NativeBridge };

beforeEach(() => {
  fake = new FakeBridge();
  g.__NUPI_IPC__ = fake;
});
afterEach(() => {
  delete g.__NUPI_IPC__;
});

describe('invokeCommand', () => {
  it('passes name and arguments and resolves with the answer', async () => {
    fake.answers.set('version', () => '0.2.302');
    await expect(invokeCommand('version', { a: 1 })).resolves.toBe('0.2.302');
    expect(fake.calls).toEqual([{ cmd: 'version', args: { a: 1 } }]);
  });

  it('defaults to an empty arguments record', async () => {
    await invokeCommand('x');
    expect(fake.calls[0]?.args).toEqual({});
  });

  it('rejects with exactly the native error text', async () => {
    fake.answers.set('boom', () => {
      throw 'disk full';
    });
    await expect(invokeCommand('boom')).rejects.toBe('disk full');
  });

  it('rejects, not throws, without a bridge', async () => {
    delete g.__NUPI_IPC__;
    const p = invokeCommand('x');
    await expect(p).rejects.toBe('native bridge unavailable');
  });
});

describe('listenEvent', () => {
  it('registers natively and hears until unlistened', async () => {
    const got: unknown[] = [];
    const un = await listenEvent<number>('nupi://n', (e) => got.push(e.payload));
    expect(fake.calls).toEqual([{ cmd: 'plugin:event|listen', args: { event: 'nupi://n', target: null } }]);
    fake.deliver('nupi://n', 1);
    fake.deliver('nupi://other', 2);
    un();
    un(); // a second call changes nothing
    fake.deliver('nupi://n', 3);
    expect(got).toEqual([1]);
    expect(fake.calls.filter((c) => c.cmd === 'plugin:event|unlisten')).toHaveLength(1);
    expect(fake.count).toBe(0);
  });

  it.each([
    // [listener target, event target, heard by a page in window "pill"]
    [null, null, true],
    [null, 'pill', true],
    [null, 'main', false],
    ['main', 'main', true],
    ['main', null, true],
    ['main', 'captions', false],
  ])('target %s hears an event sent to %s: %s', async (listenTarget, eventTarget, heard) => {
    fake.label = 'pill';
    let n = 0;
    await listenEvent('e', () => n++, listenTarget ?? undefined);
    fake.deliver('e', null, eventTarget);
    expect(n).toBe(heard ? 1 : 0);
  });

  it('drops the local listener when the native side refuses it', async () => {
    fake.answers.set('plugin:event|listen', () => {
      throw 'not allowed';
    });
    await expect(listenEvent('e', () => {})).rejects.toBe('not allowed');
    expect(fake.count).toBe(0);
  });
});

describe('emit', () => {
  it('sends to everyone or to one label, payload null when absent', async () => {
    await emitEvent('a', { x: 1 });
    await emitEvent('b');
    await emitEventTo('main', 'c', 5);
    expect(fake.calls).toEqual([
      { cmd: 'plugin:event|emit', args: { event: 'a', payload: { x: 1 } } },
      { cmd: 'plugin:event|emit', args: { event: 'b', payload: null } },
      { cmd: 'plugin:event|emit_to', args: { target: 'main', event: 'c', payload: 5 } },
    ]);
  });
});

describe('listenEarly', () => {
  it('listens before taking the queue and hands over queued payloads in order', async () => {
    const got: unknown[] = [];
    fake.answers.set('early_take', (args) => {
      // An event sent while the queue is being taken goes to the listener.
      fake.deliver(String(args.event), 'live');
      return ['q1', 'q2'];
    });
    await listenEarly('nupi://opened', (p) => got.push(p));
    expect(fake.calls.map((c) => c.cmd)).toEqual(['plugin:event|listen', 'early_take']);
    expect(fake.calls[1]?.args).toEqual({ event: 'nupi://opened' });
    expect(got).toEqual(['live', 'q1', 'q2']);
  });

  it('a failed take rejects with its text and leaves no listener', async () => {
    fake.answers.set('early_take', () => {
      throw 'gone';
    });
    await expect(listenEarly('x', () => {})).rejects.toBe('gone');
    expect(fake.count).toBe(0);
  });
});

describe('a replaced page', () => {
  // The old document of a reloaded page: detached, while its globals reach
  // the new page's window and bridge.
  const doc = globalThis as { document?: unknown };
  afterEach(() => {
    delete doc.document;
  });

  it('neither calls nor listens through the new page\'s bridge', async () => {
    doc.document = { defaultView: null };
    await expect(invokeCommand('dictate_abandon', { id: 1 })).rejects.toBe(PAGE_REPLACED);
    await expect(listenEvent('dictate-pressed', () => {})).rejects.toBe(PAGE_REPLACED);
    expect(fake.calls).toEqual([]);
    expect(fake.count).toBe(0);
  });

  it('an attached document calls as before', async () => {
    doc.document = { defaultView: {} };
    await invokeCommand('version');
    await listenEvent('dictate-pressed', () => {});
    expect(fake.calls.map((c) => c.cmd)).toEqual(['version', 'plugin:event|listen']);
  });
});
