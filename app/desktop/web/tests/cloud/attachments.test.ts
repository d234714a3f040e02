import { afterEach, describe, expect, it } from "vitest";
import {
  LruMap,
  cachedAttachmentPath,
  downloadAttachment,
  downloadReceived,
  downloadsByItself,
  forgetAttachmentPaths,
  forwardFileId,
} from "../../src/cloud/attachments";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";

let desktop: FakeDesktop | null = null;
afterEach(() => {
  desktop?.uninstall();
  desktop = null;
  forgetAttachmentPaths();
});

describe("attachment paths", () => {
  it("drops the least recently used of its entries", () => {
    const lru = new LruMap<string, number>(3);
    for (const k of ["a", "b", "c"]) lru.set(k, 1);
    lru.get("a");
    lru.set("d", 1);
    expect(["a", "b", "c", "d"].map((k) => lru.get(k) !== undefined)).toEqual([true, false, true, true]);
  });

  it("asks the back end's cache once, then downloads under attachment.bin for a nameless file", async () => {
    desktop = installFakeDesktop();
    desktop.answer.set("desktop_chat_cached_cloud_attachment_path", () => null);
    desktop.answer.set("desktop_chat_download_cloud_attachment", (a) => `/cache/${(a as { name: string }).name}`);
    expect(await downloadAttachment("tok", "att1", "")).toBe("/cache/attachment.bin");
    expect(await cachedAttachmentPath("att1")).toBe("/cache/attachment.bin");
    expect(desktop.calls.filter((c) => c[0] === "desktop_chat_download_cloud_attachment")).toHaveLength(1);
    expect([
      downloadsByItself(10485760),
      downloadsByItself(10485761),
      downloadsByItself(null),
      downloadsByItself(null, true),
    ]).toEqual([true, false, false, true]);
    expect([
      forwardFileId({ attachmentId: "att1", name: "a.png" }, 0),
      forwardFileId({ name: "a.png" }, 2),
      forwardFileId({ attachmentId: "" }, 1),
    ]).toEqual(["att1", "forward-attachment:2:a.png", "forward-attachment:1:"]);
  });

  it("downloads a received file of at most 10485760 bytes by itself, once, and leaves a larger or unsized one for a click", async () => {
    desktop = installFakeDesktop();
    desktop.answer.set("desktop_chat_cached_cloud_attachment_path", () => null);
    desktop.answer.set(
      "desktop_chat_download_cloud_attachment",
      (a) => `/cache/${(a as { attachmentId: string }).attachmentId}`,
    );
    const token = async () => "tok";
    expect(await downloadReceived({ attachmentId: "at_limit", name: "a.png", sizeBytes: 10485760 }, token)).toBe(
      "/cache/at_limit",
    );
    expect(await downloadReceived({ attachmentId: "at_limit", name: "a.png", sizeBytes: 10485760 }, token)).toBeNull();
    expect(await downloadReceived({ attachmentId: "over", name: "b.png", sizeBytes: 10485761 }, token)).toBeNull();
    expect(await downloadReceived({ attachmentId: "unsized", name: "c.png" }, token)).toBeNull();
    // Signed out: nothing is fetched, and the file is tried again once a session exists.
    expect(await downloadReceived({ attachmentId: "later", name: "d.png", sizeBytes: 5 }, async () => null)).toBeNull();
    expect(await downloadReceived({ attachmentId: "later", name: "d.png", sizeBytes: 5 }, token)).toBe("/cache/later");
    expect(
      desktop.calls
        .filter((c) => c[0] === "desktop_chat_download_cloud_attachment")
        .map((c) => (c[1] as { attachmentId: string }).attachmentId),
    ).toEqual(["at_limit", "later"]);
  });
});
