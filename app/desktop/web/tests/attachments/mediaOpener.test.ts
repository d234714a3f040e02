import { describe, expect, test } from "vitest";
import {
  BLOCKED,
  MediaPreviewOpener,
  NOT_CREATED,
  UNPREPARED,
  type MediaOpenerPorts,
} from "../../src/attachments/mediaOpener";

function ports(over: Partial<MediaOpenerPorts> = {}) {
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const stored = new Map<string, string>();
  const emitted: unknown[] = [];
  const opened: unknown[] = [];
  let labels = ["main"];
  let poll: (() => void) | null = null;
  const p: MediaOpenerPorts = {
    desktop: true,
    listen: <T>(event: string, handler: (payload: T) => void) => {
      const set = handlers.get(event) ?? new Set();
      handlers.set(event, set);
      const h = handler as (p: unknown) => void;
      set.add(h);
      return () => void set.delete(h);
    },
    emit: async (event, payload) => void emitted.push([event, payload]),
    open: async (args) => {
      opened.push(args);
      labels = ["main", "media-preview"];
    },
    windows: async () => labels,
    store: (key, value) => void stored.set(key, value),
    unstore: (key) => void stored.delete(key),
    popup: () => ({ closed: false }),
    theme: () => "dark",
    every: (run) => ((poll = run), () => (poll = null)),
    ...over,
  };
  const fire = (event: string, payload: unknown) => [...(handlers.get(event) ?? [])].forEach((h) => h(payload));
  const live = () => [...handlers.values()].reduce((n, s) => n + s.size, 0);
  return { p, fire, live, stored, emitted, opened, gone: () => (labels = ["main"]), tick: () => poll?.() };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("the media preview opener", () => {
  test("answers the window's ready event with the request, titled and themed, and drops everything when the window is destroyed", async () => {
    const h = ports();
    const opener = new MediaPreviewOpener(h.p);
    let closed = 0;
    await opener.open({ requestId: "r1", attachments: [] }, "  ", () => closed++);
    expect(h.opened).toEqual([
      { requestId: "r1", title: "Tamsu Media", payload: { requestId: "r1", attachments: [], theme: "dark" } },
    ]);
    h.fire("tamsu://attachment-media-ready", { requestId: "other" });
    h.fire("tamsu://attachment-media-ready", { requestId: "r1" });
    expect(h.emitted).toEqual([
      ["tamsu://attachment-media-state", { requestId: "r1", attachments: [], theme: "dark" }],
    ]);
    expect([opener.listenerCount, h.live(), h.stored.size]).toEqual([2, 2, 1]);
    // Another window going away, or the preview replaced under the same label, keeps the opener listening.
    h.fire("tamsu://window-destroyed", { label: "call" });
    h.fire("tamsu://window-destroyed", { label: "media-preview" });
    await settle();
    expect([opener.listenerCount, closed]).toEqual([2, 0]);
    h.gone();
    h.fire("tamsu://window-destroyed", { label: "media-preview" });
    await settle();
    expect([opener.listenerCount, h.live(), h.stored.size, closed]).toEqual([0, 0, 0, 1]);
  });

  test("a second preview replaces the first's listeners; a window that does not come fails and leaves nothing", async () => {
    const h = ports();
    const opener = new MediaPreviewOpener(h.p);
    await opener.open({ requestId: "a" }, "a.png");
    await opener.open({ requestId: "b", theme: "light" }, "b.png");
    expect([h.live(), [...h.stored.keys()]]).toEqual([2, ["tamsu:attachment-media:b"]]);
    const missing = ports({ open: async () => undefined });
    const failing = new MediaPreviewOpener(missing.p);
    await expect(failing.open({ requestId: "c" }, "c.png")).rejects.toThrow(NOT_CREATED);
    expect([missing.live(), missing.stored.size, failing.listenerCount]).toEqual([0, 0, 0]);
  });

  test("outside the desktop shell it opens a popup of the page and notices its close; blocked or unstorable requests say so", async () => {
    let asked: unknown[] = [];
    const popup = { closed: false };
    const h = ports({ desktop: false, popup: (...args) => ((asked = args), popup) });
    const opener = new MediaPreviewOpener(h.p);
    let closed = 0;
    await opener.open({ requestId: "p1" }, "x.png", () => closed++);
    expect(asked).toEqual([
      `${location.pathname}?mediaPreview=1&mediaPreviewRequest=p1`,
      "tamsu-media-preview",
      "popup=yes,width=1080,height=760,resizable=yes",
    ]);
    h.tick();
    expect([closed, h.stored.size]).toEqual([0, 1]);
    popup.closed = true;
    h.tick();
    expect([closed, h.stored.size, opener.listenerCount]).toEqual([1, 0, 0]);

    const blocked = ports({ desktop: false, popup: () => null });
    await expect(new MediaPreviewOpener(blocked.p).open({ requestId: "p2" }, null)).rejects.toThrow(BLOCKED);
    expect(blocked.stored.size).toBe(0);
    const full = ports({
      desktop: false,
      store: () => {
        throw new Error("quota");
      },
    });
    await expect(new MediaPreviewOpener(full.p).open({ requestId: "p3" }, null)).rejects.toThrow(UNPREPARED);
  });

  test("keeps the picture it starts from held until its window goes, is replaced, or does not come", async () => {
    const lease = () => {
      const l = { released: 0, release: () => void (l.released += 1) };
      return l;
    };
    const h = ports();
    const opener = new MediaPreviewOpener(h.p);
    const first = lease();
    await opener.open({ requestId: "a" }, "a.png", undefined, first);
    h.fire("tamsu://attachment-media-ready", { requestId: "a" });
    expect(first.released).toBe(0);
    const second = lease();
    await opener.open({ requestId: "b" }, "b.png", undefined, second);
    expect([first.released, second.released]).toEqual([1, 0]);
    h.gone();
    h.fire("tamsu://window-destroyed", { label: "media-preview" });
    await settle();
    expect(second.released).toBe(1);

    const missing = lease();
    await expect(
      new MediaPreviewOpener(ports({ open: async () => undefined }).p).open(
        { requestId: "c" },
        null,
        undefined,
        missing,
      ),
    ).rejects.toThrow(NOT_CREATED);
    const blocked = lease();
    await expect(
      new MediaPreviewOpener(ports({ desktop: false, popup: () => null }).p).open(
        { requestId: "d" },
        null,
        undefined,
        blocked,
      ),
    ).rejects.toThrow(BLOCKED);
    const popup = { closed: false };
    const browser = ports({ desktop: false, popup: () => popup });
    const shown = lease();
    await new MediaPreviewOpener(browser.p).open({ requestId: "e" }, null, undefined, shown);
    browser.tick();
    popup.closed = true;
    browser.tick();
    expect([missing.released, blocked.released, shown.released]).toEqual([1, 1, 1]);
  });
});
