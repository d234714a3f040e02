// The controls of a playing video card: shown on pointer movement, click and
// play, hidden 1000 ms later; a paused video keeps them.
import { Signal, type Readable } from "../shared/store";
export const CONTROLS_LINGER_MS = 1000;

export class ControlsVisibility implements Readable<boolean> {
  private shown = true;
  private paused = false;
  private timer: unknown = null;
  private readonly changed = new Signal();

  constructor(
    private readonly timers: { set: (run: () => void, ms: number) => unknown; clear: (handle: unknown) => void } = {
      set: (run, ms) => setTimeout(run, ms),
      clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    },
  ) {}

  visible = () => this.shown;

  readonly getSnapshot = this.visible;

  readonly subscribe = this.changed.subscribe;

  private set(shown: boolean) {
    if (shown === this.shown) return;
    this.shown = shown;
    this.changed.notify();
  }

  /** Pointer movement, a click or the start of playback. */
  poke() {
    this.set(true);
    this.timers.clear(this.timer);
    this.timer = this.paused ? null : this.timers.set(() => this.set(false), CONTROLS_LINGER_MS);
  }

  playing() {
    this.paused = false;
    this.poke();
  }

  pausedNow() {
    this.paused = true;
    this.timers.clear(this.timer);
    this.timer = null;
    this.set(true);
  }

  dispose() {
    this.timers.clear(this.timer);
    this.changed.clear();
  }
}
