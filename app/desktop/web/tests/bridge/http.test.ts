import { afterEach, describe, expect, it, vi } from "vitest";
import { desktopFetch } from "../../src/bridge/http";

type Call = [string, Record<string, unknown>];
const b64 = (text: string) => btoa(text);
const head = (body: unknown) => ({
  status: 200,
  statusText: "OK",
  url: "http://127.0.0.1:17081/x",
  headers: [["Content-Type", "text/plain"]],
  rid: 7,
  body,
});

// The back end's HTTP facility as the page meets it: each call recorded, each answer scripted.
function installBridge(answer: (name: string, args: Record<string, unknown>) => unknown) {
  const calls: Call[] = [];
  const invoke = async (name: string, args?: Record<string, unknown>) => {
    calls.push([name, args ?? {}]);
    return answer(name, args ?? {});
  };
  Object.defineProperty(window, "__TAMSU__", { value: { invoke, listen: async () => () => {} }, configurable: true });
  return calls;
}

afterEach(() => {
  delete (window as { __TAMSU__?: unknown }).__TAMSU__;
});

describe("desktopFetch through the bridge", () => {
  it("sends a request and reads a body that fits its first piece in one message", async () => {
    const calls = installBridge(() => head({ data: b64("hello"), done: true }));
    const reply = await desktopFetch("http://127.0.0.1:17081/x", { method: "POST", headers: { a: "1" }, body: "hi" });
    expect([reply.status, reply.headers.get("content-type"), await reply.text()]).toEqual([200, "text/plain", "hello"]);
    expect(calls).toEqual([
      [
        "plugin:http|fetch",
        {
          method: "POST",
          url: "http://127.0.0.1:17081/x",
          headers: [["a", "1"]],
          body: b64("hi"),
          send: true,
          key: expect.any(String),
        },
      ],
    ]);
    await desktopFetch("http://127.0.0.1:17081/x");
    expect(calls[1][1].key).not.toBe(calls[0][1].key);
  });

  it.each([
    ["plain ASCII", [...new TextEncoder().encode('{"a":[1,"x\\ty"]}')], '{"a":[1,"x\\ty"]}'],
    ["UTF-8", [...new TextEncoder().encode("Zoë ✓ 🎉")], "Zoë ✓ 🎉"],
    ["a byte-order mark", [0xef, 0xbb, 0xbf, 0x61], "a"],
    ["a broken sequence", [0x61, 0xc3, 0x62], "a\ufffdb"],
  ])("reads a one-piece body of %s as its UTF-8 text, and its bytes unchanged", async (_, bytes, text) => {
    installBridge(() => head({ data: btoa(String.fromCharCode(...bytes)), done: true }));
    const reply = await desktopFetch("http://127.0.0.1:17081/x");
    expect(await reply.text()).toBe(text);
    expect([...(await reply.bytes())]).toEqual(bytes);
  });

  it("reads a picture's body and sends a binary body through the engine's own Base64 where it has one, never as a binary text", async () => {
    // A preview's bytes: every byte value, as pictures carry them.
    const bytes = Uint8Array.from({ length: 512 }, (_, i) => (i * 7) % 256);
    const data = btoa(String.fromCharCode(...bytes));
    const engine = Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array };
    const proto = Uint8Array.prototype as unknown as { toBase64?: () => string };
    const [decode, encode] = [atob, btoa];
    engine.fromBase64 = (text) => Uint8Array.from(decode(text), (c) => c.charCodeAt(0));
    proto.toBase64 = function (this: Uint8Array) {
      return encode(String.fromCharCode(...this));
    };
    vi.resetModules();
    try {
      const { desktopFetch: engineFetch } = await import("../../src/bridge/http");
      const calls = installBridge(() => head({ data, done: true }));
      vi.stubGlobal("atob", () => {
        throw new Error("a binary text was made");
      });
      vi.stubGlobal("btoa", () => {
        throw new Error("a binary text was made");
      });
      const reply = await engineFetch("http://127.0.0.1:17081/x", { method: "PUT", body: bytes });
      expect([...(await reply.bytes())]).toEqual([...bytes]);
      vi.unstubAllGlobals();
      expect(calls[0][1].body).toBe(data);
    } finally {
      vi.unstubAllGlobals();
      delete engine.fromBase64;
      delete proto.toBase64;
      vi.resetModules();
    }
  });

  it("reads the rest of a longer body in pieces, and a body that broke off fails its read", async () => {
    const rest = [
      { data: b64(" two"), done: false },
      { data: b64(" three"), done: true },
    ];
    const calls = installBridge((name) =>
      name === "plugin:http|fetch" ? head({ data: b64("one"), done: false }) : rest.shift(),
    );
    expect(await (await desktopFetch("http://127.0.0.1:17081/x")).text()).toBe("one two three");
    expect(calls.map(([name, args]) => [name, args.rid])).toEqual([
      ["plugin:http|fetch", undefined],
      ["plugin:http|fetch_read_body", 7],
      ["plugin:http|fetch_read_body", 7],
    ]);

    installBridge(() => head({ error: "error reading the response body: closed" }));
    const cut = await desktopFetch("http://127.0.0.1:17081/x");
    expect(cut.status).toBe(200);
    await expect(cut.text()).rejects.toBe("error reading the response body: closed");
  });

  it("leaves a signal kept for many requests with none of their listeners once each is answered", async () => {
    installBridge(() => head({ data: b64("[]"), done: true }));
    const controller = new AbortController();
    const listening = new Set<unknown>();
    const { signal } = controller;
    const [add, remove] = [signal.addEventListener.bind(signal), signal.removeEventListener.bind(signal)];
    signal.addEventListener = (
      type: string,
      listener: EventListenerOrEventListenerObject,
      options?: AddEventListenerOptions | boolean,
    ) => {
      listening.add(listener);
      add(type, listener, options);
    };
    signal.removeEventListener = (
      type: string,
      listener: EventListenerOrEventListenerObject,
      options?: EventListenerOptions | boolean,
    ) => {
      listening.delete(listener);
      remove(type, listener, options);
    };
    for (let i = 0; i < 3; i += 1)
      expect(await (await desktopFetch("http://127.0.0.1:17081/x", { signal })).text()).toBe("[]");
    expect(listening.size).toBe(0);
  });

  it("cancels a request whose answer has not come by the key it was sent under", async () => {
    const calls = installBridge((name) => (name === "plugin:http|fetch" ? new Promise(() => {}) : null));
    const controller = new AbortController();
    const reply = desktopFetch("http://127.0.0.1:17081/x", { signal: controller.signal });
    await Promise.resolve();
    controller.abort(new Error("gave up"));
    await expect(reply).rejects.toThrow("gave up");
    expect(calls.map(([name, args]) => [name, args.key])).toEqual([
      ["plugin:http|fetch", calls[0][1].key],
      ["plugin:http|fetch_cancel", calls[0][1].key],
    ]);
  });
});
