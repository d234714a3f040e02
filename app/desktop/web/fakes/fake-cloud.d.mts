import type { Server } from "node:http";
export function createFakeCloud(): {
  server: Server;
  log: unknown[];
  listen(port?: number): Promise<number>;
  close(): Promise<void>;
};
