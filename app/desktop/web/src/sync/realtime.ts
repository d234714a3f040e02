// The reliable chat's realtime socket: it only says when to pull. A
// heartbeat keeps it honest; a close reconnects after a capped back-off.
import { desktopCommand } from "../bridge/commands";
import { cloudSessionStore } from "../cloud/sessionStore";
import { websocketUrl } from "../cloud/origin";
import type { SyncController } from "./controller";
import { reconnectDelayMs } from "./controller";

export interface RealtimeOptions {
  origin: string;
  onState?: (up: boolean) => void;
  socketFactory?: (url: string) => WebSocket;
}

export class RealtimeConnection {
  private socket: WebSocket | null = null;
  private attempt = 0;
  private reconnect: ReturnType<typeof setTimeout> | null = null;
  private heartbeat: ReturnType<typeof setTimeout> | null = null;
  private ackTimer: ReturnType<typeof setTimeout> | null = null;
  private awaitingAck = false;
  private lastApplied = 0;
  private stopped = false;
  up = false;

  constructor(
    private controller: SyncController,
    private options: RealtimeOptions,
  ) {}

  private setUp(up: boolean) {
    this.up = up;
    this.options.onState?.(up);
  }

  private clearTimers() {
    for (const t of [this.heartbeat, this.ackTimer]) if (t) clearTimeout(t);
    this.heartbeat = this.ackTimer = null;
    this.awaitingAck = false;
  }

  async connect(): Promise<void> {
    if (this.stopped) return;
    const accountId = this.controller.account;
    try {
      const stored = await cloudSessionStore.load();
      if (!stored || stored.accountId !== accountId) return;
      await this.controller.request("diff");
      const cursor = await desktopCommand<{ cursor: string; lastStreamSeq: number } | null>(
        "desktop_chat_sync_cursor",
        { accountId },
      );
      if (!cursor) throw new Error("Reliable chat cursor is unavailable after bootstrap.");
      this.lastApplied = cursor.lastStreamSeq ?? 0;
      const ticket = await this.controller.engine.issueRealtimeTicket(stored.token);
      if (this.stopped || this.controller.account !== accountId) return;
      const url = websocketUrl(this.options.origin, "/v2/chat/realtime", "ticket", ticket);
      const socket = (this.options.socketFactory ?? ((u) => new WebSocket(u)))(url);
      this.socket = socket;
      socket.onopen = () => {
        this.attempt = 0;
        socket.send(
          JSON.stringify({ type: "connect", protocol_version: 2, device_id: stored.deviceId, cursor: cursor.cursor }),
        );
      };
      socket.onmessage = (event) => void this.onMessage(socket, String(event.data));
      socket.onclose = () => this.closed(socket);
      socket.onerror = () => socket.close();
    } catch {
      console.warn("[cloud-collaboration-ws] connection failed");
      this.schedule();
    }
  }

  private async onMessage(socket: WebSocket, text: string) {
    let message: Record<string, unknown>;
    try {
      message = JSON.parse(text);
    } catch {
      console.warn("[cloud-collaboration-ws] frame parse failed");
      return;
    }
    if (message.type === "hello") {
      this.setUp(true);
      const interval = Math.max(
        5000,
        typeof message.heartbeat_interval_ms === "number" ? message.heartbeat_interval_ms : 30000,
      );
      const beat = (delay: number) => {
        this.heartbeat = setTimeout(() => {
          if (this.awaitingAck) return socket.close();
          this.awaitingAck = true;
          socket.send(JSON.stringify({ type: "heartbeat", last_applied_seq: this.lastApplied }));
          this.ackTimer = setTimeout(() => socket.close(), 45000);
          beat(interval);
        }, delay);
      };
      beat(Math.random() * interval);
    } else if (message.type === "heartbeat_ack") {
      this.awaitingAck = false;
      if (this.ackTimer) clearTimeout(this.ackTimer);
    } else if (message.type === "resync_required") {
      this.setUp(false);
      await this.controller.request("diff").catch(() => {});
      socket.close();
    } else if (message.type === "event" && typeof message.stream_seq === "number") {
      const inner = message.event as { type?: string } | undefined;
      if (inner?.type === "call.created" || inner?.type === "call.updated") {
        this.controller.announceCalls([inner]);
      }
      try {
        await this.controller.request("diff");
        const cursor = await desktopCommand<{ lastStreamSeq: number } | null>("desktop_chat_sync_cursor", {
          accountId: this.controller.account,
        });
        this.lastApplied = cursor?.lastStreamSeq ?? this.lastApplied;
      } catch {
        socket.close();
      }
    }
  }

  private closed(socket: WebSocket) {
    if (socket !== this.socket) return;
    this.socket = null;
    this.setUp(false);
    this.clearTimers();
    this.schedule();
  }

  private schedule() {
    if (this.stopped || this.reconnect) return;
    const delay = reconnectDelayMs(this.attempt);
    this.attempt += 1;
    this.reconnect = setTimeout(() => {
      this.reconnect = null;
      void this.connect();
    }, delay);
  }

  close() {
    this.stopped = true;
    if (this.reconnect) clearTimeout(this.reconnect);
    this.clearTimers();
    this.socket?.close();
    this.socket = null;
  }
}
