import { describe, expect, it } from "vitest";
import {
  attachmentGroups,
  boxed,
  chipBadge,
  collageSpan,
  disclosureLabel,
  displayName,
  fileFamily,
  isRunnableFile,
  isUsablePreviewUrl,
  singleImageBox,
  sizeLabel,
  splitName,
  type ViewAttachment,
} from "../../src/media/rules";
import {
  chipUploadState,
  deliveryState,
  keyIndex,
  ringCancels,
  uploadPercent,
  type UploadProgress,
} from "../../src/attachments/delivery";
import { toneOf } from "../../src/attachments/textTone";

const MiB = 1024 * 1024;
const img = (name: string, extra: Partial<ViewAttachment> = {}): ViewAttachment => ({
  kind: "image",
  name,
  mimeType: "image/png",
  ...extra,
});

describe("collage layout", () => {
  const spans = (n: number) => Array.from({ length: n }, (_, i) => collageSpan(n, i));
  it.each([
    [1, [[6, 3]]],
    [
      2,
      [
        [3, 3],
        [3, 3],
      ],
    ],
    [
      3,
      [
        [6, 2],
        [3, 2],
        [3, 2],
      ],
    ],
    [
      4,
      [
        [3, 2],
        [3, 2],
        [3, 2],
        [3, 2],
      ],
    ],
    [
      5,
      [
        [3, 2],
        [3, 2],
        [2, 2],
        [2, 2],
        [2, 2],
      ],
    ],
    [
      6,
      [
        [2, 2],
        [2, 2],
        [2, 2],
        [2, 2],
        [2, 2],
        [2, 2],
      ],
    ],
    [
      7,
      [
        [3, 2],
        [3, 2],
        [2, 2],
        [2, 2],
        [2, 2],
        [2, 2],
        [2, 2],
      ],
    ],
  ])("%i images span %j", (n, expected) => {
    expect(spans(n).map((s) => [s!.columns, s!.rows])).toEqual(expected);
  });

  it("lets a single image of known size keep its own box, boxed in 464 × 320 (stickers and GIFs 180 × 180)", () => {
    expect(collageSpan(1, 0, true)).toBeNull();
    expect(singleImageBox(img("a.png", { widthPixels: 4000, heightPixels: 3000 }))).toEqual({
      width: 427,
      height: 320,
    });
    expect(singleImageBox(img("a.png", { widthPixels: 200, heightPixels: 100 }))).toEqual({ width: 200, height: 100 });
    expect(singleImageBox(img("a.gif", { mimeType: "image/gif", widthPixels: 400, heightPixels: 200 }))).toEqual({
      width: 180,
      height: 90,
    });
    expect(singleImageBox(img("s.png", { subtype: "sticker", widthPixels: 512, heightPixels: 512 }))).toEqual({
      width: 180,
      height: 180,
    });
    expect(boxed(0, 10, 464, 320)).toBeNull();
    expect(boxed(100001, 10, 464, 320)).toBeNull();
    expect(boxed(100000, 1, 464, 320)).toEqual({ width: 464, height: 1 });
  });

  it("reads the disclosure", () => {
    expect([disclosureLabel(5, false), disclosureLabel(5, true)]).toEqual(["Expand 5", "Collapse"]);
  });
});

describe("grouping and naming attachments", () => {
  it("puts images, videos and files in their groups by the display rule", () => {
    const list: ViewAttachment[] = [
      img("small.png", { sizeBytes: 10 * MiB }),
      img("big.png", { sizeBytes: 10 * MiB + 1 }),
      img("big-with-preview.png", { sizeBytes: 12 * MiB, previewAttachmentId: "p1" }),
      img("big-with-url.png", { sizeBytes: 12 * MiB, previewUrl: "https://cdn.example/x.png" }),
      img("photos.zip", { mimeType: "application/zip" }),
      { kind: "file", name: "clip.mp4", mimeType: "video/mp4" },
      { kind: "file", name: "clip.MP4", mimeType: "application/octet-stream" },
      { kind: "file", name: "clip.mp4", mimeType: "video/quicktime" },
      { kind: "file", name: "notes.txt" },
    ];
    const g = attachmentGroups(list);
    expect(g.images.map((a) => a.name)).toEqual(["small.png", "big-with-preview.png", "big-with-url.png"]);
    expect(g.videos.map((a) => a.mimeType)).toEqual(["video/mp4", "application/octet-stream"]);
    expect(g.files.map((a) => a.name)).toEqual(["big.png", "photos.zip", "clip.mp4", "notes.txt"]);
  });

  it.each([
    ["data:image/png;base64,AAAA", true],
    ["data:image/svg+xml;base64,AAAA", false],
    [`data:image/jpeg;base64,${"A".repeat(360000)}`, false],
    ["https://cdn.example/p.webp", true],
    ["ftp://cdn.example/p.webp", false],
    ["not a url", false],
  ])("the preview URL %s is usable: %s", (url, expected) => {
    expect(isUsablePreviewUrl(url.slice(0, 360001))).toBe(expected);
  });

  it("does not use a preview on the storage host", () => {
    expect(isUsablePreviewUrl("https://objects.internal/x.png", "objects.internal")).toBe(false);
  });

  it.each([
    [{ kind: "image", name: "  " }, "Image attachment"],
    [{ kind: "file", name: "" }, "Attachment"],
    [{ kind: "image", name: "clipboard.png" }, "Image attachment"],
    [{ kind: "file", name: " report.pdf " }, "report.pdf"],
  ] as const)("%j is named %j", (a, expected) => {
    expect(displayName(a)).toBe(expected);
  });

  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [10 * 1024 - 1, "10 KB"],
    [12582912, "12 MB"],
    [5 * 1024 ** 3, "5 GB"],
    [5000 * 1024 ** 3, "5000 GB"],
    [-1, null],
    [Number.NaN, null],
    [undefined, null],
  ])("%s bytes read %j", (bytes, expected) => {
    expect(sizeLabel(bytes)).toBe(expected);
  });

  it.each([
    ["a.PDF", null, "pdf"],
    ["a.tsv", null, "sheet"],
    ["a.ipynb", null, "code"],
    ["a.zst", null, "archive"],
    ["a.blend", null, "design"],
    ["noext", "application/pdf", "pdf"],
    ["noext", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "sheet"],
    ["noext", "application/vnd.ms-powerpoint.presentation", "slides"],
    ["noext", "application/x-compressed", "archive"],
    ["noext", "application/ld+json", "code"],
    ["noext", "text/plain", "doc"],
    ["noext", "application/x-weird", "generic"],
    ["a.unknown", "audio/ogg", "audio"],
  ])("%s (%s) is a %s file", (name, type, family) => {
    expect(fileFamily(name, type)).toBe(family);
  });

  it("badges and splits file names", () => {
    expect(chipBadge("archive.tar.gz")).toBe("GZ");
    expect(chipBadge("model.safetensors")).toBe("SAFE");
    expect(chipBadge("noext", null)).toBe("FILE");
    expect(splitName("a.long.name.txt")).toEqual({ base: "a.long.name", extension: ".txt" });
    expect(splitName(".bashrc")).toEqual({ base: ".bashrc", extension: "" });
  });

  it.each([
    ["install.sh", false, true],
    ["app.desktop", false, true],
    ["Tool.AppImage", false, true],
    ["run.py", false, true],
    ["notes.txt", true, true],
    ["notes.txt", false, false],
    ["photo.sh.png", false, false],
  ])("%s (executable %s) would run: %s", (name, exec, expected) => {
    expect(isRunnableFile(name, exec)).toBe(expected);
  });
});

describe("delivery overlay", () => {
  const p = (
    phase: UploadProgress["phase"],
    uploadedBytes = 0,
    totalBytes: number | null = null,
    error?: string,
  ): UploadProgress => ({ phase, uploadedBytes, totalBytes, error });
  it.each([
    [p("failed", 0, null, "Quota exceeded."), "sent", ["failed", "Sending failed", "Quota exceeded."]],
    [p("failed"), null, ["failed", "Sending failed", "Sending failed"]],
    [p("cancelled"), "sending", ["failed", "Sending cancelled", "Sending cancelled"]],
    [p("uploading", 1, 2), "sent", ["uploading", "Sending image", undefined]],
    [null, " Pending Send ", ["uploading", "Sending image", undefined]],
    [null, "awaiting-reply", ["delivering", "Delivering image", undefined]],
    [null, "sent", ["sent", "Sent", undefined]],
    [null, "DELIVERED", ["delivered", "Delivered", undefined]],
    [null, "responded", ["read", "Read", undefined]],
    [null, "partial", ["partial", "Partially delivered", undefined]],
    [null, "processing_failed", ["failed", "Sending failed", undefined]],
    [null, "cancelled", ["failed", "Sending failed", undefined]],
  ])("%j with chip %j", (progress, chip, [kind, label, error]) => {
    const state = deliveryState(progress, chip);
    expect([state?.kind, state?.label, state?.error]).toEqual([kind, label, error]);
  });

  it("has no overlay for an unknown chip, and none on a video once its upload completed", () => {
    expect(deliveryState(null, "queued-elsewhere")).toBeNull();
    expect(deliveryState(null, null)).toBeNull();
    expect(deliveryState(p("complete", 5, 5), "sending", "video")).toBeNull();
    expect(deliveryState(null, "sending", "video")?.label).toBe("Sending video");
  });

  it("counts checks and percent, and cancels from the ring only while it can", () => {
    expect([deliveryState(null, "sent")?.checks, deliveryState(null, "read")?.checks]).toEqual([1, 2]);
    expect(uploadPercent(p("uploading", 40, 100))).toBe(40);
    expect(uploadPercent(p("uploading", 150, 100))).toBe(100);
    expect(uploadPercent(p("uploading", -5, 100))).toBe(0);
    expect(uploadPercent(p("uploading", 5, null), 20)).toBe(25);
    expect(uploadPercent(p("uploading", 5, null))).toBeNull();
    expect([
      ringCancels(p("preparing"), "image"),
      ringCancels(p("uploading"), "image"),
      ringCancels(p("finishing"), "image"),
      ringCancels(p("finishing"), "video"),
    ]).toEqual([true, true, false, true]);
    expect([keyIndex(5, true), keyIndex(5, false), keyIndex(1, false)]).toEqual([0, 4, 0]);
  });

  it.each([
    [p("preparing"), "Preparing…", "Preparing attachment"],
    [p("uploading", 1, 3), "Uploading 33%", "Uploading attachment, 33%"],
    [p("uploading", 1, null), "Sending…", "Sending attachment"],
    [p("finishing"), "Finishing…", "Finishing attachment upload"],
    [null, "Sending…", "Sending attachment"],
  ])("a chip uploading %j reads %s", (progress, text, label) => {
    expect(chipUploadState(progress)).toEqual({ text, label });
  });

  it("picks the text tone from the alpha-weighted luminance", () => {
    expect(toneOf([255, 255, 255, 255])).toBe("dark");
    expect(toneOf([0, 0, 0, 255])).toBe("light");
    expect(toneOf([255, 255, 255, 5, 0, 0, 0, 255])).toBe("light");
    expect(toneOf([255, 255, 255, 0])).toBeNull();
    // sRGB grey 117 lies just below the 0.179 threshold, 118 just above it.
    expect(toneOf([117, 117, 117, 255])).toBe("light");
    expect(toneOf([118, 118, 118, 255])).toBe("dark");
  });
});
