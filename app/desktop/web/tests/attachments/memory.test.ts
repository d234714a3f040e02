import { describe, expect, it } from "vitest";
import {
  BoundedMap,
  PreviewRecovery,
  imageSizeKey,
  rememberImageSize,
  rememberedImageSize,
  videoKey,
} from "../../src/attachments/memory";

describe("attachment memory tables", () => {
  it("drops the oldest entry beyond its limit", () => {
    const m = new BoundedMap<number>(2);
    m.set("a", 1);
    m.set("b", 2);
    m.set("a", 3);
    m.set("c", 4);
    expect([m.get("a"), m.get("b"), m.get("c")]).toEqual([3, undefined, 4]);
  });

  it("remembers image sizes by address and preview id, never by data URL or an overlong address", () => {
    const sizes = new BoundedMap<{ width: number; height: number }>(4);
    rememberImageSize(sizes, "https://x/a.png", "prev_1", { width: 3, height: 4 });
    expect(rememberedImageSize(sizes, "https://x/a.png", null)).toEqual({ width: 3, height: 4 });
    expect(rememberedImageSize(sizes, "data:image/png;base64,x", "prev_1")).toEqual({ width: 3, height: 4 });
    expect(imageSizeKey("data:image/png;base64,x")).toBeNull();
    expect(imageSizeKey("h".repeat(2048))).not.toBeNull();
    expect(imageSizeKey("h".repeat(2049))).toBeNull();
    expect(videoKey({ name: "clip.mp4", sizeBytes: 12 })).toBe("clip.mp4:12");
    expect(videoKey({ attachmentId: "a", localPath: "/p" })).toBe("a");
  });
});

describe("preview recovery", () => {
  it("shares one run per attachment, runs at most two at once, and waits 30 s after a failure", async () => {
    let clock = 0;
    const started: string[] = [];
    const finish = new Map<string, (v: string | null) => void>();
    const recovery = new PreviewRecovery(
      (id) => {
        started.push(id);
        return new Promise((resolve) => finish.set(id, resolve));
      },
      () => clock,
    );
    const a1 = recovery.request("a");
    const a2 = recovery.request("a");
    recovery.request("b");
    const c = recovery.request("c");
    await Promise.resolve();
    expect(a1).toBe(a2);
    expect(started).toEqual(["a", "b"]);
    finish.get("a")!(null);
    expect(await a1).toBeNull();
    await new Promise((r) => setTimeout(r, 0));
    expect(started).toEqual(["a", "b", "c"]);
    finish.get("c")!("data:image/webp;base64,x");
    expect(await c).toBe("data:image/webp;base64,x");
    clock = 29999;
    expect(await recovery.request("a")).toBeNull();
    expect(started.filter((id) => id === "a")).toHaveLength(1);
    clock = 30000;
    void recovery.request("a");
    finish.get("b")!(null);
    await new Promise((r) => setTimeout(r, 0));
    expect(started.filter((id) => id === "a")).toHaveLength(2);
  });

  it("drops a result that arrives after the account changed", async () => {
    let finish: (v: string | null) => void = () => {};
    const recovery = new PreviewRecovery(() => new Promise((resolve) => (finish = resolve)));
    const run = recovery.request("a");
    await Promise.resolve();
    recovery.reset();
    finish("data:image/png;base64,x");
    expect(await run).toBeNull();
  });
});
