// Presence of the contacts: listed every 15 s while used, with the
// realtime presence frames applied in between.
import type { CloudApiClient } from "../cloud/api";
import type { SocketMessage } from "../cloud/accountSocket";
import { PRESENCE_SUBJECT, readPresence, type PresenceEntry } from "./presence";
import { framePayload, type SocketHub } from "./socketHub";
import { every } from "../shared/clock";
import { Signal, type Readable } from "../shared/store";

export class PresenceStore implements Readable<number> {
  private map = new Map<string, PresenceEntry>();
  private readonly changed = new Signal({ onFirst: () => this.start(), onLast: () => this.stop() });
  private stopTimer: (() => void) | null = null;
  private stopSocket: (() => void) | null = null;

  constructor(
    private deps: {
      client: CloudApiClient;
      token: () => Promise<string | null>;
      hub?: SocketHub | null;
      periodMs?: number;
    },
  ) {}

  get(accountId: string): PresenceEntry | null {
    return this.map.get(accountId) ?? null;
  }

  readonly getSnapshot = this.changed.getSnapshot;

  subscribe = this.changed.subscribe;

  private start() {
    void this.refresh();
    this.stopTimer = every(this.deps.periodMs ?? 15000, () => void this.refresh());
    this.stopSocket = this.deps.hub?.add((m) => this.onFrame(m)) ?? null;
  }

  private stop() {
    this.stopTimer?.();
    this.stopTimer = null;
    this.stopSocket?.();
    this.stopSocket = null;
  }

  dispose() {
    this.stop();
    this.changed.clear();
  }

  async refresh() {
    const token = await this.deps.token().catch(() => null);
    if (!token) return;
    try {
      const reply = (await this.deps.client.contactsPresence(token)) as
        | { presence?: unknown[] }
        | unknown[]
        | undefined;
      const list = Array.isArray(reply) ? reply : Array.isArray(reply?.presence) ? reply.presence : [];
      let changed = false;
      for (const raw of list) {
        const read = raw && typeof raw === "object" ? readPresence(raw as Record<string, unknown>) : null;
        if (!read || JSON.stringify(this.map.get(read.accountId)) === JSON.stringify(read.entry)) continue;
        this.map.set(read.accountId, read.entry);
        changed = true;
      }
      // The listing comes every 15 s; one that says what is known draws nothing anew.
      if (changed) this.changed.notify();
    } catch {
      // the last presence stays
    }
  }

  onFrame(message: SocketMessage) {
    if (typeof message.subject !== "string" || !message.subject.startsWith(PRESENCE_SUBJECT)) return;
    const read = readPresence(framePayload(message));
    if (!read) return;
    this.map.set(read.accountId, read.entry);
    this.changed.notify();
  }
}
