import { describe, expect, it } from "vitest";
import {
  LivePhotoGroups,
  prepareMessageAttachments,
  readStoredAttachments,
  type OutgoingAttachment,
  type PreparationDeps,
} from "../../src/media/uploadPreparation";

const PNG_DATA = "data:image/png;base64,iVBORw0KGgo=";

function deps(sizes: Record<string, number> = {}, extra: Partial<PreparationDeps> = {}) {
  const log: string[] = [];
  let n = 0;
  const groups = new LivePhotoGroups();
  const d: PreparationDeps = {
    desktop: true,
    uploadPath: async (path, type, account) => {
      log.push(`upload ${path} ${type} ${account}`);
      n += 1;
      return { attachmentId: `att_${n}`, sizeBytes: sizes[path] ?? 10 };
    },
    readFile: async (path) => {
      log.push(`read ${path}`);
      return new Uint8Array([0xff, 0xd8, 0xff]);
    },
    setPreview: async (id, url) => void log.push(`preview ${id} ${url.slice(0, 16)}`),
    rememberPath: async (id, path) => void log.push(`cache ${id} ${path}`),
    cachePreview: async (id) => void log.push(`preview-cache ${id}`),
    groups,
    ...extra,
  };
  return { d, log, groups };
}

describe("preparing a message's attachments", () => {
  it("passes attachments that already have ids without any upload", async () => {
    const { d, log } = deps();
    const forwarded: OutgoingAttachment[] = [
      {
        id: "1",
        name: "a.png",
        kind: "image",
        attachmentId: "att_old",
        mimeType: "image/png",
        sizeBytes: 3,
        widthPixels: 4,
        heightPixels: 5,
      },
    ];
    expect(await prepareMessageAttachments(forwarded, "acct_me", d)).toEqual([
      {
        attachmentId: "att_old",
        name: "a.png",
        kind: "image",
        mimeType: "image/png",
        sizeBytes: 3,
        widthPixels: 4,
        heightPixels: 5,
      },
    ]);
    expect(log).toEqual([]);
  });

  it("uploads in order, caches each file under its new id, and sets image previews", async () => {
    const { d, log } = deps();
    const out = await prepareMessageAttachments(
      [
        {
          id: "1",
          name: "a.png",
          kind: "image",
          path: " /s/a.png ",
          mimeType: " image/png ",
          previewUrl: PNG_DATA,
          sizeBytes: 99,
        },
        { id: "2", name: "notes.txt", kind: "file", path: "/s/notes.txt" },
      ],
      "acct_me",
      d,
    );
    expect(out).toEqual([
      { attachmentId: "att_1", name: "a.png", kind: "image", mimeType: "image/png", sizeBytes: 99 },
      { attachmentId: "att_2", name: "notes.txt", kind: "file", mimeType: null, sizeBytes: 10 },
    ]);
    expect(log).toEqual([
      "upload /s/a.png image/png acct_me",
      "cache att_1 /s/a.png",
      `preview att_1 ${PNG_DATA.slice(0, 16)}`,
      "upload /s/notes.txt null acct_me",
      "cache att_2 /s/notes.txt",
    ]);
  });

  it.each([
    [
      "a video without a poster",
      { id: "v", name: "clip.mp4", kind: "file", path: "/s/clip.mp4", mimeType: "video/mp4" },
      "This video could not prepare a poster. Choose another MP4 file.",
    ],
    [
      "a Live Photo claim without local files",
      {
        id: "l",
        name: "a.heic",
        kind: "image",
        path: "/s/a.heic",
        livePhoto: {
          video: { attachmentId: "v", name: "Live.mov", mimeType: "video/quicktime", sizeBytes: 1 },
          playback: { attachmentId: "p", name: "Live.mp4", mimeType: "video/mp4", sizeBytes: 1 },
        },
      },
      "The original Live Photo resources are unavailable. Download them before sending.",
    ],
    [
      "an attachment without a path",
      { id: "x", name: "a", kind: "file", path: "  " },
      "A local message attachment is unavailable.",
    ],
  ] as const)("fails %s", async (_name, attachment, message) => {
    const { d, log } = deps();
    await expect(prepareMessageAttachments([attachment as OutgoingAttachment], null, d)).rejects.toThrow(message);
    expect(log.filter((l) => l.startsWith("upload"))).toEqual([]);
  });

  it("needs an upload facility", async () => {
    const { d } = deps({}, { uploadPath: undefined });
    await expect(
      prepareMessageAttachments([{ id: "1", name: "a", kind: "file", path: "/a" }], null, d),
    ).rejects.toThrow("Attachment upload is unavailable.");
  });

  const live: OutgoingAttachment = {
    id: "l",
    name: "IMG.HEIC",
    kind: "image",
    path: "/s/IMG.HEIC",
    mimeType: "image/heic",
    livePhotoFiles: { videoPath: "/s/IMG.mov", playbackPath: "/s/IMG.mp4", previewPath: "/s/IMG.jpg" },
  };

  it("uploads a Live Photo's still with its preview, then the motion files, and releases the group", async () => {
    const { d, log, groups } = deps({ "/s/IMG.mov": 2000, "/s/IMG.mp4": 268435456 });
    const [out] = await prepareMessageAttachments([live], "acct_me", d);
    expect(out.livePhoto).toEqual({
      video: { attachmentId: "att_2", name: "Live.mov", mimeType: "video/quicktime", sizeBytes: 2000 },
      playback: { attachmentId: "att_3", name: "Live.mp4", mimeType: "video/mp4", sizeBytes: 268435456 },
    });
    expect(log.filter((l) => !l.startsWith("cache"))).toEqual([
      "read /s/IMG.jpg",
      "upload /s/IMG.HEIC image/heic acct_me",
      "preview att_1 data:image/jpeg;",
      "preview-cache att_1",
      "upload /s/IMG.mov video/quicktime acct_me",
      "upload /s/IMG.mp4 video/mp4 acct_me",
    ]);
    // Released: no group is left to cancel.
    expect(groups.cancel("/s/IMG.HEIC")).toEqual([]);
  });

  it("refuses motion over 256 MiB", async () => {
    const { d, groups } = deps({ "/s/IMG.mp4": 300 * 1024 * 1024 });
    await expect(prepareMessageAttachments([live], null, d)).rejects.toThrow(
      "Live Photo motion must be 256 MiB or smaller.",
    );
    expect(groups.cancel("/s/IMG.HEIC")).toEqual([]);
  });

  it("stops the motion uploads once the still's upload is cancelled, and stops the message there", async () => {
    const { d, log, groups } = deps();
    const upload = d.uploadPath!;
    d.uploadPath = async (path, type, account) => {
      const result = await upload(path, type, account);
      if (path === "/s/IMG.HEIC") expect(groups.cancel("/s/IMG.HEIC")).toEqual(["/s/IMG.mov", "/s/IMG.mp4"]);
      return result;
    };
    await expect(
      prepareMessageAttachments([live, { id: "2", name: "b.txt", kind: "file", path: "/s/b.txt" }], null, d),
    ).rejects.toThrow("Live Photo upload cancelled.");
    expect(log.filter((l) => l.startsWith("upload"))).toEqual(["upload /s/IMG.HEIC image/heic null"]);
  });

  it("fails a Live Photo whose still preview cannot be made", async () => {
    const { d } = deps({}, { readFile: async () => Promise.reject(new Error("gone")) });
    await expect(prepareMessageAttachments([live], null, d)).rejects.toThrow(
      "This Live Photo could not prepare its still preview. Try attaching it again.",
    );
  });

  it("makes a preview outside the shell before sending the bytes, and ignores an image preview failure", async () => {
    const sent: string[] = [];
    const { d } = deps(
      {},
      {
        desktop: false,
        uploadPath: undefined,
        uploadBytes: async (bytes, type) => {
          sent.push(`${bytes.length} ${type}`);
          return { attachmentId: "att_b", sizeBytes: bytes.length };
        },
        makePreview: async () => "data:image/webp;base64,UklGRg==",
        setPreview: async () => Promise.reject(new Error("preview refused")),
      },
    );
    const [out] = await prepareMessageAttachments(
      [{ id: "1", name: "a.png", kind: "image", path: "/a.png", mimeType: "image/png" }],
      null,
      d,
    );
    expect(sent).toEqual(["3 image/png"]);
    expect(out).toMatchObject({ attachmentId: "att_b", sizeBytes: 3 });
  });
});

describe("reading a stored local message's attachments", () => {
  it("reads each element and marks the unreadable ones", () => {
    expect(readStoredAttachments("nope")).toEqual([]);
    const out = readStoredAttachments([
      null,
      {
        localPath: " /s/a.png ",
        name: " a.png ",
        kind: "image",
        subtype: "sticker",
        mimeType: "image/png",
        sizeBytes: 4,
        widthPixels: 3,
        heightPixels: 0,
        attachmentId: 7,
      },
      { kind: "other" },
    ]);
    expect(out).toEqual([
      { id: "missing-0", path: null, name: "Unavailable attachment", kind: "file" },
      {
        id: "local-attachment-1",
        path: "/s/a.png",
        attachmentId: null,
        name: "a.png",
        kind: "image",
        subtype: "sticker",
        mimeType: "image/png",
        sizeBytes: 4,
      },
      { id: "local-attachment-2", path: null, attachmentId: null, name: "Attachment", kind: "file" },
    ]);
  });
});
