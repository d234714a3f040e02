// The retry loop of the group outbox: passes at start, at each wake-up and
// when the window comes back, and the hand-over of the delivery status to
// the canonical store.
import { desktopCommand } from "../bridge/commands";
import type { GroupOutbox, RecipientSender } from "./outbox";
import { deliveryStatus, type Json, type OutboxEntry } from "./outboxState";

export type DeliveryWriter = (entry: OutboxEntry) => Promise<Json | null>;

// The back end's command that writes the status into the stored message.
export const writeDeliveryToStore: DeliveryWriter = (entry) =>
  desktopCommand<Json | null>("desktop_canonical_update_message_delivery", {
    request: { messageId: entry.canonicalMessageId, sessionId: entry.sessionId, ...deliveryStatus(entry) },
  });

// Writes the status back; the entry is acknowledged once the store has it.
export async function writeBackDelivery(
  outbox: GroupOutbox,
  entry: OutboxEntry,
  write: DeliveryWriter,
  onMessage?: (message: Json) => void,
): Promise<void> {
  if (!entry.trackCanonicalDelivery) {
    await outbox.acknowledgeCanonicalDelivery(entry.canonicalMessageId);
    return;
  }
  const message = await write(entry);
  if (message) {
    onMessage?.(message);
    await outbox.acknowledgeCanonicalDelivery(entry.canonicalMessageId);
  }
}

export interface RetryLoopOptions {
  outbox: GroupOutbox;
  send: RecipientSender;
  write?: DeliveryWriter;
  onMessage?: (message: Json) => void;
  diffSync?: () => Promise<unknown>;
  report?: (text: string, error: unknown) => void;
  clock?: () => number;
  target?: Pick<Window, "addEventListener" | "removeEventListener"> | null;
  visibility?: () => DocumentVisibilityState;
}

export class GroupOutboxRetryLoop {
  private running: Promise<void> | null = null;
  private again = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;
  private unsubscribe: (() => void) | null = null;
  private readonly onWake = () => void this.pass();
  private readonly onVisibility = () => {
    if ((this.options.visibility?.() ?? document.visibilityState) === "visible") void this.pass();
  };

  constructor(private options: RetryLoopOptions) {}

  private get clock() {
    return this.options.clock ?? Date.now;
  }

  private report(text: string, error: unknown) {
    (this.options.report ?? ((t, e) => console.warn(t, e)))(text, error);
  }

  async start(): Promise<void> {
    const { outbox } = this.options;
    const target = this.options.target === undefined ? window : this.options.target;
    target?.addEventListener("online", this.onWake);
    target?.addEventListener("focus", this.onWake);
    if (target === window) document.addEventListener("visibilitychange", this.onVisibility);
    this.unsubscribe = outbox.subscribe(() => this.schedule());
    try {
      const entries = await outbox.restore();
      for (const e of entries) {
        await writeBackDelivery(outbox, e, this.options.write ?? writeDeliveryToStore, this.options.onMessage).catch(
          () => {},
        );
      }
    } catch (error) {
      this.report("[cloud-group-outbox] restore failed", error);
    }
    await this.pass();
  }

  stop() {
    this.stopped = true;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.unsubscribe?.();
    const target = this.options.target === undefined ? window : this.options.target;
    target?.removeEventListener("online", this.onWake);
    target?.removeEventListener("focus", this.onWake);
    if (target === window) document.removeEventListener("visibilitychange", this.onVisibility);
  }

  // One pass at a time; a request during a pass runs one more after it.
  pass(): Promise<void> {
    if (this.stopped) return Promise.resolve();
    if (this.running) {
      this.again = true;
      return this.running;
    }
    this.running = this.runPass().finally(() => {
      this.running = null;
      this.schedule();
      if (this.again && !this.stopped) {
        this.again = false;
        void this.pass();
      }
    });
    return this.running;
  }

  private async runPass() {
    const { outbox } = this.options;
    try {
      const entries = await outbox.deliverDue(this.options.send, this.clock());
      let sent = false;
      for (const e of entries) {
        if (e.deliveredRecipientIds.length > 0) sent = true;
        await writeBackDelivery(outbox, e, this.options.write ?? writeDeliveryToStore, this.options.onMessage).catch(
          (error) => this.report("[cloud-group-outbox] failed to persist delivery status", error),
        );
      }
      if (sent) await this.options.diffSync?.();
    } catch (error) {
      this.report("[cloud-group-outbox] retry failed", error);
    }
  }

  private schedule() {
    if (this.stopped) return;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    const now = this.clock();
    const at = this.options.outbox.nextWakeUpAtMs(now);
    if (at === null) return;
    this.timer = setTimeout(
      () => {
        this.timer = null;
        void this.pass();
      },
      Math.max(0, at - now),
    );
  }
}
