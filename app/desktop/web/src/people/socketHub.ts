// One realtime account socket per account, shared by the people stores:
// opened with the first listener, closed with the last.
import type { AccountSocket, SocketMessage } from "../cloud/accountSocket";

export type SocketOpener = (token: string, onMessage: (m: SocketMessage) => void) => AccountSocket | null;

export class SocketHub {
  private listeners = new Set<(m: SocketMessage) => void>();
  private socket: AccountSocket | null = null;
  private opening = false;

  constructor(private open: SocketOpener, private token: () => Promise<string | null>) {}

  add(listener: (m: SocketMessage) => void): () => void {
    this.listeners.add(listener);
    if (!this.socket && !this.opening) void this.connect();
    return () => {
      this.listeners.delete(listener);
      if (this.listeners.size === 0) this.close();
    };
  }

  dispatch(message: SocketMessage) {
    for (const l of [...this.listeners]) l(message);
  }

  private async connect() {
    this.opening = true;
    const token = await this.token().catch(() => null);
    this.opening = false;
    if (!token || this.listeners.size === 0 || this.socket) return;
    this.socket = this.open(token, (m) => this.dispatch(m));
  }

  private close() {
    this.socket?.close();
    this.socket = null;
  }
}

/** The payload of a socket frame, whether nested under `payload` or `data` or flat. */
export function framePayload(message: SocketMessage): Record<string, unknown> {
  const nested = message.payload ?? message.data;
  return nested && typeof nested === "object" ? (nested as Record<string, unknown>) : (message as Record<string, unknown>);
}
