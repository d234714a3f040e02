// One realtime account socket per account, shared by the people stores:
// opened with the first listener, closed with the last.
import type { AccountSocket, SocketMessage } from "../cloud/accountSocket";
import { Signal } from "../shared/store";

export type SocketOpener = (token: string, onMessage: (m: SocketMessage) => void) => AccountSocket | null;

export class SocketHub {
  private readonly messages = new Signal<[SocketMessage]>({ onLast: () => this.close() });
  private socket: AccountSocket | null = null;
  private opening = false;

  constructor(
    private open: SocketOpener,
    private token: () => Promise<string | null>,
  ) {}

  add(listener: (m: SocketMessage) => void): () => void {
    const stop = this.messages.subscribe(listener);
    if (!this.socket && !this.opening) void this.connect();
    return stop;
  }

  dispatch(message: SocketMessage) {
    this.messages.notify(message);
  }

  private async connect() {
    this.opening = true;
    const token = await this.token().catch(() => null);
    this.opening = false;
    if (!token || !this.messages.listening || this.socket) return;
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
  return nested && typeof nested === "object"
    ? (nested as Record<string, unknown>)
    : (message as Record<string, unknown>);
}
