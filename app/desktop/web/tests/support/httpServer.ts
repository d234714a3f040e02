// A scripted HTTP server on 127.0.0.1 for the cloud client's tests: each
// route answers with a status, headers and a body, or holds the request.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

export interface Seen {
  method: string;
  url: string;
  headers: IncomingMessage["headers"];
  body: string;
}

export type Handler = (req: Seen, res: ServerResponse) => void;

export class TestServer {
  readonly seen: Seen[] = [];
  private routes = new Map<string, Handler>();
  private server: Server;
  origin = "";

  constructor() {
    this.server = createServer((req, res) => {
      const chunks: Buffer[] = [];
      req.on("data", (c: Buffer) => chunks.push(c));
      req.on("end", () => {
        const seen = {
          method: req.method ?? "",
          url: req.url ?? "",
          headers: req.headers,
          body: Buffer.concat(chunks).toString(),
        };
        this.seen.push(seen);
        const route = this.routes.get(`${seen.method} ${seen.url.split("?")[0]}`);
        if (route) route(seen, res);
        else res.writeHead(404).end();
      });
    });
  }

  async start(): Promise<this> {
    await new Promise<void>((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.origin = `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
    return this;
  }

  on(method: string, path: string, handler: Handler) {
    this.routes.set(`${method} ${path}`, handler);
  }

  reply(method: string, path: string, status: number, body?: unknown, raw = false) {
    this.on(method, path, (_req, res) => {
      if (body === undefined) return void res.writeHead(status).end();
      res.writeHead(status, { "content-type": "application/json" }).end(raw ? String(body) : JSON.stringify(body));
    });
  }

  async stop() {
    this.server.closeAllConnections();
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
  }
}
