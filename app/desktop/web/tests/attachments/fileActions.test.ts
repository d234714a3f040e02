import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { desktopCommand } from "../../src/bridge/commands";
import { forgetAttachmentPaths } from "../../src/cloud/attachments";
import {
  cancelUpload,
  downloadFile,
  downloadLabels,
  downloadOffered,
  openFile,
  revealFile,
  saveFileAs,
  savedMediaItem,
  type FileActionDeps,
} from "../../src/attachments/fileActions";
import type { UploadProgress } from "../../src/attachments/delivery";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";

let fake: FakeDesktop;
let signedIn = true;
const deps = (): FileActionDeps => ({
  client: null,
  command: desktopCommand,
  desktop: () => true,
  session: async () => (signedIn ? { token: "tok", accountId: "acct_me" } : null),
});
beforeEach(() => {
  fake = installFakeDesktop();
  signedIn = true;
  forgetAttachmentPaths();
  fake.answer.set("desktop_chat_cached_cloud_attachment_path", () => null);
  fake.answer.set("desktop_chat_download_cloud_attachment", (a) => `/cache/${a!.attachmentId}/${a!.name}`);
  fake.answer.set(
    "desktop_chat_download_attachment",
    (a) => `/home/u/Downloads/tamsu-downloads/${a!.name ?? "attachment.bin"}`,
  );
  fake.answer.set("desktop_reveal_in_finder", (a) => a!.path);
  fake.answer.set("desktop_open_external_url", (a) => a!.url);
  fake.answer.set("desktop_save_attachment_as", () => "/home/u/elsewhere.txt");
});
afterEach(() => fake.uninstall());
const calls = (name: string) => fake.calls.filter(([n]) => n === name).map(([, a]) => a);

describe("file actions", () => {
  it("downloads a received file through the cache into the download folder", async () => {
    const path = await downloadFile({ kind: "file", name: "", attachmentId: "att_1" }, deps());
    expect(calls("desktop_chat_download_cloud_attachment")).toEqual([
      { token: "tok", attachmentId: "att_1", name: "attachment.bin" },
    ]);
    expect(calls("desktop_chat_download_attachment")).toEqual([{ path: "/cache/att_1/attachment.bin", name: "" }]);
    expect(path).toBe("/home/u/Downloads/tamsu-downloads/");
  });

  it("copies the motion of a Live Photo too, and needs a session for it", async () => {
    const live = {
      kind: "image" as const,
      name: "IMG_1.HEIC",
      localPath: "/store/IMG_1.HEIC",
      livePhoto: { video: { attachmentId: "att_v" } },
    };
    await downloadFile(live, deps());
    expect(calls("desktop_chat_download_attachment").map((a) => a!.name)).toEqual(["IMG_1.HEIC", "IMG_1.mov"]);
    signedIn = false;
    await expect(downloadFile(live, deps())).rejects.toThrow("Sign in to download the Live Photo originals.");
  });

  it("does nothing without a path or an attachment id, and needs a session for a cloud file", async () => {
    expect(await downloadFile({ kind: "file", name: "x" }, deps())).toBeNull();
    signedIn = false;
    await expect(downloadFile({ kind: "file", name: "x", attachmentId: "a" }, deps())).rejects.toThrow(
      "Not signed in.",
    );
    await expect(revealFile({ kind: "file", name: "x" }, deps())).rejects.toThrow(
      "Attachment is not available locally.",
    );
  });

  it.each([
    ["install.sh", false],
    ["Tamsu.desktop", false],
    ["Tool-x86_64.AppImage", false],
    ["notes.txt", true],
  ])("never opens %s (marked executable: %s) with a program, it shows it in its folder", async (name, executable) => {
    const done = await openFile({ kind: "file", name, attachmentId: "a" }, `/cache/a/${name}`, deps(), executable);
    expect(done).toBe("revealed");
    expect(calls("desktop_open_external_url")).toEqual([]);
    expect(calls("desktop_reveal_in_finder")).toEqual([{ path: `/cache/a/${name}` }]);
  });

  it("opens an ordinary file with the local application and reports failures with their fallbacks", async () => {
    expect(await openFile({ kind: "file", name: "report.pdf" }, "/d/report.pdf", deps())).toBe("opened");
    expect(calls("desktop_open_external_url")).toEqual([{ url: "/d/report.pdf" }]);
    fake.answer.set("desktop_open_external_url", () => {
      throw "Only files that cannot run as programs can be opened";
    });
    await expect(openFile({ kind: "file", name: "report.pdf" }, "/d/report.pdf", deps())).rejects.toThrow(
      "Only files that cannot run as programs can be opened",
    );
    const failing = {
      ...deps(),
      command: (async () => {
        throw new Error("");
      }) as unknown as FileActionDeps["command"],
    };
    await expect(openFile({ kind: "file", name: "report.pdf" }, "/d/report.pdf", failing)).rejects.toThrow(
      "Unable to open attachment",
    );
    await expect(revealFile({ kind: "file", name: "a", localPath: "/x" }, failing)).rejects.toThrow(
      "Unable to show in folder",
    );
    await expect(downloadFile({ kind: "file", name: "a", localPath: "/x" }, failing)).rejects.toThrow(
      "Unable to download attachment",
    );
    fake.answer.set("desktop_save_attachment_as", () => {
      throw "The disk is full.";
    });
    await expect(saveFileAs({ kind: "file", name: "a", localPath: "/x" }, deps())).rejects.toThrow("The disk is full.");
  });

  it("labels the download control by form and state", () => {
    const a = { kind: "file" as const, name: "a", attachmentId: "x" };
    expect([
      downloadLabels(a, null, "menu"),
      downloadLabels(a, "/d", "menu"),
      downloadLabels(a, null, "icon"),
      downloadLabels(a, "/d", "icon"),
    ]).toEqual(["Download", "Download again", "Download", "Downloaded to Downloads"]);
    expect(downloadLabels({ ...a, livePhoto: { video: { attachmentId: "v" } } }, null, "menu")).toBe(
      "Download Live Photo originals",
    );
    expect([
      downloadOffered({ kind: "file", name: "a", localPath: "/p" }, true),
      downloadOffered({ kind: "file", name: "a", localPath: "/p" }, false),
      downloadOffered({ kind: "file", name: "a" }, true),
    ]).toEqual([true, false, false]);
  });

  it.each([
    [{ kind: "image", name: "a.gif", mimeType: "image/gif" }, false, "Add to My GIFs"],
    [{ kind: "image", name: "a.png", mimeType: "image/png" }, true, "Save to My Stickers"],
    [{ kind: "image", name: "a.webp" }, false, "Add to My Stickers"],
    [{ kind: "image", name: "a.heic", mimeType: "image/heic" }, false, null],
    [{ kind: "file", name: "a.png", mimeType: "image/png" }, false, null],
  ] as const)("the saved-media item of %j", (a, sticker, label) => {
    expect(savedMediaItem(a, sticker)?.label ?? null).toBe(label);
  });
});

describe("cancelling an upload", () => {
  it("cancels the still and its running Live Photo parts, and leaves finished ones", async () => {
    const table = new Map<string, UploadProgress>([
      ["/still.heic", { phase: "uploading", uploadedBytes: 1, totalBytes: 2, requestId: "r-still" }],
      ["/live.mov", { phase: "preparing", uploadedBytes: 0, totalBytes: null, requestId: "r-mov" }],
      ["/live.mp4", { phase: "complete", uploadedBytes: 2, totalBytes: 2, requestId: "r-mp4" }],
    ]);
    const flagged: string[] = [];
    fake.answer.set("desktop_cloud_attachment_cancel", () => null);
    await cancelUpload("/still.heic", {
      progress: (p) => table.get(p) ?? null,
      setPhase: (p, phase) => table.set(p, { ...table.get(p)!, phase }),
      cancelGroup: (p) => {
        flagged.push(p);
        return ["/live.mov", "/live.mp4"];
      },
    });
    expect(flagged).toEqual(["/still.heic"]);
    expect([...table.values()].map((p) => p.phase)).toEqual(["cancelled", "cancelled", "complete"]);
    expect(calls("desktop_cloud_attachment_cancel")).toEqual([{ requestId: "r-still" }, { requestId: "r-mov" }]);
  });
});
