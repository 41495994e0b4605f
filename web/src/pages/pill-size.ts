// Reports the pill's measured size to the native side, which sizes and
// docks the window: only a changed measurement goes out, and one that
// failed goes again on the next render.
export type Box = { x: number; y: number; w: number; h: number };
export interface PillMeasure {
  width: number;
  height: number;
  spot: string;
  meter?: Box | null;
  bar?: Box | null;
  grip?: Box | null;
  grab?: { x: number; y: number } | null;
}

export interface SizeDeps {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  emit(name: string, payload: unknown): Promise<void>;
}

export class PillSizeReporter {
  private last: string | null = null;
  revision = 0;
  constructor(private readonly deps: SizeDeps) {}

  /** Sends the measurement when it differs from the last one sent; true when it went out and was taken. */
  async report(m: PillMeasure): Promise<boolean> {
    const text = JSON.stringify(m);
    if (text === this.last) return false;
    this.last = text;
    this.revision += 1;
    const { width, height, ...layout } = m;
    try {
      await this.deps.invoke('pill_size', { width, height, layout: { ...layout, revision: this.revision } });
      return true;
    } catch (err) {
      this.last = null;
      await this.deps.emit('nupi://pill-error', typeof err === 'string' ? err : String((err as Error)?.message ?? err)).catch(() => {});
      throw err;
    }
  }
}
