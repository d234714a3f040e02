import { beforeEach, describe, expect, it } from "vitest";
import { ComposerVideos, localPlayable, type PlayableDeps } from "../../src/attachments/playableVideo";

const revoked: string[] = [];
const port = { revoke: (url: string) => void revoked.push(url) };
let composer = new ComposerVideos();
beforeEach(() => {
  composer = new ComposerVideos();
  revoked.length = 0;
});

function deps(over: Partial<PlayableDeps> = {}): PlayableDeps & { read: string[] } {
  const read: string[] = [];
  return {
    desktop: true,
    composer,
    cachedPath: async (id) => (id === "att_cached" ? "/cache/att_cached.mp4" : null),
    readFile: async (path) => {
      read.push(path);
      return new Uint8Array([1]);
    },
    toUrl: (_bytes, type) => `blob:made/${type}`,
    read,
    ...over,
  };
}

describe("a copy of a video this device can play", () => {
  it("keeps the composer's addresses by path, replacing and releasing the older ones beyond 16", () => {
    composer.keep("/a.mp4", "blob:a1", port);
    composer.keep("/a.mp4", "blob:a2", port);
    expect(revoked).toEqual(["blob:a1"]);
    for (let i = 0; i < 16; i += 1) composer.keep(`/v${i}.mp4`, `blob:v${i}`, port);
    expect(revoked).toEqual(["blob:a1", "blob:a2"]);
    expect(composer.url("/a.mp4")).toBeNull();
    expect(composer.url("/v0.mp4")).toBe("blob:v0");
  });

  it.each<[string, Record<string, unknown>, Partial<PlayableDeps>, { url: string; owned: boolean } | null, string[]]>([
    [
      "the composer's copy first, even outside the shell",
      { localPath: "/sent.mp4", attachmentId: "att_cached" },
      { desktop: false },
      { url: "blob:sent", owned: false },
      [],
    ],
    [
      "the local file in the shell",
      { localPath: "/store/clip.mp4" },
      {},
      { url: "blob:made/video/mp4", owned: true },
      ["/store/clip.mp4"],
    ],
    [
      "the cached copy of the attachment in the shell",
      { attachmentId: "att_cached", mimeType: "video/webm" },
      {},
      { url: "blob:made/video/webm", owned: true },
      ["/cache/att_cached.mp4"],
    ],
    ["nothing when only the cloud has it", { attachmentId: "att_remote" }, {}, null, []],
    ["nothing from a local file outside the shell", { localPath: "/store/clip.mp4" }, { desktop: false }, null, []],
  ])("finds %s", async (_name, extra, over, expected, reads) => {
    composer.keep("/sent.mp4", "blob:sent", port);
    const d = deps(over);
    expect(await localPlayable({ kind: "file", name: "clip.mp4", ...extra }, d)).toEqual(expected);
    expect(d.read).toEqual(reads);
  });
});
