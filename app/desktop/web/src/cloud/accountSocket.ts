// The account's realtime socket (/v1/cloud/ws). Its bearer goes only over
// wss, or ws to a loopback host, and never into a log.
import { isLoopbackOrigin, websocketUrl } from "./origin";

export interface AccountSocket {
  close(): void;
}

export interface SocketMessage {
  subject?: string;
  [key: string]: unknown;
}

export function accountSocketUrl(origin: string, token: string): string | null {
  if (origin.startsWith("https://")) return websocketUrl(origin, "/v1/cloud/ws", "token", token);
  if (origin.startsWith("http://") && isLoopbackOrigin(origin))
    return websocketUrl(origin, "/v1/cloud/ws", "token", token);
  return null;
}

export function openAccountSocket(
  origin: string,
  token: string,
  onMessage: (m: SocketMessage) => void,
): AccountSocket | null {
  const url = accountSocketUrl(origin, token);
  if (!url || typeof WebSocket === "undefined") return null;
  let socket: WebSocket;
  try {
    socket = new WebSocket(url);
  } catch {
    console.warn("[cloud-account] could not open the account socket");
    return null;
  }
  socket.onmessage = (event) => {
    try {
      const message = JSON.parse(String(event.data)) as SocketMessage;
      if (message && typeof message === "object") onMessage(message);
    } catch {
      // not a JSON message
    }
  };
  socket.onerror = () => console.warn("[cloud-account] account socket failed");
  return { close: () => socket.close() };
}
