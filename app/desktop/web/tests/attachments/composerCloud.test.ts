import { afterEach, describe, expect, it, vi } from "vitest";
import { ConversationSources } from "../../src/window/conversationSources";
import { outgoingOf, startComposerUpload } from "../../src/attachments/composerCloud";
import { UploadProgressTable } from "../../src/attachments/uploadProgress";
import { DirectChatsSource } from "../../src/directChats/directChatsSource";
import { conversationKey } from "../../src/chats/keys";
import { LivePhotoGroups, prepareMessageAttachments } from "../../src/media/uploadPreparation";
import type { PreparedAttachment } from "../../src/envelopes/records";
import type { RowAttachment } from "../../src/transcript/types";
import type { LocalMessage } from "../../src/sync/wire";
import { WorkspaceStore } from "../../src/workspace/workspaceStore";

const ME = "acct_me";
const BOB = "acct_bob";
const photo: RowAttachment = {
  kind: "image",
  name: "Screenshot.png",
  localPath: "/att/a.png",
  mimeType: "image/png",
  sizeBytes: 2048,
  widthPixels: 40,
  heightPixels: 30,
  previewUrl: "data:image/png;base64,AA",
};
const prepared: PreparedAttachment = {
  attachmentId: "att_1",
  name: "Screenshot.png",
  kind: "image",
  mimeType: "image/png",
  sizeBytes: 2048,
  widthPixels: 40,
  heightPixels: 30,
};

const sources = new ConversationSources();
let unregister: (() => void) | null = null;
afterEach(() => {
  unregister?.();
  unregister = null;
});

function setUp(prepare: (list: readonly RowAttachment[]) => Promise<PreparedAttachment[]>) {
  const sent: Array<{ text: string; attachments: readonly PreparedAttachment[] }> = [];
  const source = new DirectChatsSource({
    account: { accountId: ME, displayName: "Ada", primaryEmail: null, defaultAgentName: null },
    send: async (_peer, text, sessionId, attachments = []) => {
      sent.push({ text, attachments });
      return {
        messageId: `m${sent.length}`,
        fromAccountId: ME,
        toAccountId: BOB,
        body: text,
        createdAt: new Date().toISOString(),
        deliveredAt: null,
        readAt: null,
        direction: "outgoing",
        sessionId: sessionId ?? "",
        attachments: [...attachments],
        voiceMessage: null,
        planCard: null,
        conversationId: "c1",
        conversationSequence: sent.length,
        clientMessageId: null,
        messageKind: "text",
        canonicalHistoryLocalMessageId: null,
        version: 1,
        editedAt: null,
        deletedAt: null,
        reactions: [],
      } as LocalMessage;
    },
  });
  source.setContacts([
    {
      accountId: BOB,
      tamsuId: null,
      displayName: "Bob",
      avatarUrl: null,
      nodeId: null,
      createdAt: null,
      kind: "person",
      cloudAgentId: null,
      supportTicketEnabled: false,
    },
  ]);
  unregister = sources.register("direct-chats", source);
  const invoke = async <T>(name: string): Promise<T> =>
    (name === "desktop_chat_state"
      ? {
          activeSessionId: "draft:local-chat",
          sessions: [],
          activeSession: { id: "draft:local-chat", draft: true },
          localAgent: { label: "Tamsu" },
        }
      : null) as T;
  const store = new WorkspaceStore({
    sources,
    invoke,
    watchTurn: () => () => {},
    inDesktopShell: true,
    store: null,
    prepareCloudAttachments: prepare,
  });
  return { store, sent, source };
}

describe("composer attachments sent into a cloud conversation", () => {
  it("are uploaded first and the message carries the cloud's records, also without text", async () => {
    const asked: RowAttachment[][] = [];
    const duringUpload: unknown[] = [];
    const { store, sent, source } = setUp(async (list) => {
      asked.push([...list]);
      duringUpload.push(source.conversations(conversationKey(BOB, "person"))[0].messages);
      return [prepared];
    });
    await store.load();
    await store.select(conversationKey(BOB, "person"));
    await store.send("", ["/att/a.png"], [photo]);
    expect(asked).toEqual([[photo]]);
    // The chat held the message with its files, as sending, while they went up; the message took its place.
    expect(duringUpload).toEqual([
      [expect.objectContaining({ isOwnMessage: true, statusChips: ["sending"], attachments: [photo] })],
    ]);
    expect(store.getSnapshot().pending.get(conversationKey(BOB, "person"))).toBeUndefined();
    expect(sent).toEqual([{ text: "", attachments: [prepared] }]);
    expect(source.conversations(conversationKey(BOB, "person"))[0].messages[0].attachments).toEqual([prepared]);
    await store.send("just words");
    expect(asked).toHaveLength(1);
    expect(sent[1]).toEqual({ text: "just words", attachments: [] });
    store.dispose();
  });

  it("send nothing when the upload fails or is cancelled, and keep the message failed with why", async () => {
    const { store, sent, source } = setUp(async () => Promise.reject(new Error("Sending cancelled")));
    await store.load();
    await store.select(conversationKey(BOB, "person"));
    await store.send("look", ["/att/a.png"], [photo]);
    expect(sent).toEqual([]);
    expect(store.getSnapshot().error).toBe("Sending cancelled");
    expect(store.takeKeptFailure()).toBe(true);
    expect(store.getSnapshot().pending.get(conversationKey(BOB, "person"))).toBeUndefined();
    expect(source.conversations(conversationKey(BOB, "person"))[0].messages).toEqual([
      expect.objectContaining({
        text: "look",
        statusChips: ["failed"],
        detail: "Sending cancelled",
        attachments: [photo],
      }),
    ]);
    store.dispose();
  });

  it("map to the preparation's input with their local path and sizes", () => {
    expect(outgoingOf(photo, 0)).toEqual({
      id: "Screenshot.png-/att/a.png",
      name: "Screenshot.png",
      kind: "image",
      path: "/att/a.png",
      mimeType: "image/png",
      sizeBytes: 2048,
      widthPixels: 40,
      heightPixels: 30,
      previewUrl: "data:image/png;base64,AA",
    });
    expect(outgoingOf({ kind: "file", name: "a.bin", attachmentId: "att_9", subtype: null }, 3)).toEqual({
      id: "a.bin-3",
      name: "a.bin",
      kind: "file",
      path: null,
      attachmentId: "att_9",
    });
    // A Live Photo keeps its motion files (a record without both has none).
    const live = {
      ...photo,
      livePhotoFiles: { videoPath: "/att/a.mov", playbackPath: "/att/a.mp4", previewPath: "/att/p.jpg" },
    } as RowAttachment;
    expect(outgoingOf(live, 0).livePhotoFiles).toEqual({
      videoPath: "/att/a.mov",
      playbackPath: "/att/a.mp4",
      previewPath: "/att/p.jpg",
    });
    expect(
      outgoingOf({ ...photo, livePhotoFiles: { videoPath: "/att/a.mov" } } as RowAttachment, 0).livePhotoFiles,
    ).toBeUndefined();
  });
});

describe("a video's upload started while it is reviewed", () => {
  it("is the upload the send then waits for: the file goes up once", async () => {
    const uploads: Array<Record<string, unknown>> = [];
    let finish: (value: unknown) => void = () => {};
    const table = new UploadProgressTable({
      invoke: (async (name: string, args?: Record<string, unknown>) => {
        if (name !== "desktop_cloud_attachment_upload") return null;
        uploads.push(args ?? {});
        return new Promise((resolve) => (finish = resolve));
      }) as never,
      listen: () => () => {},
      newId: () => `r${uploads.length + 1}`,
      now: () => 0,
      setTimer: () => 0,
      clearTimer: () => {},
    });
    await Promise.race([
      startComposerUpload("/att/Video.mp4", "video/mp4", { session: async () => ({ accountId: ME }), uploads: table }),
      Promise.resolve(),
    ]);
    expect(uploads).toEqual([
      { requestId: "r1", path: "/att/Video.mp4", contentType: "video/mp4", expectedAccountId: ME },
    ]);
    const video: RowAttachment = {
      kind: "file",
      name: "Video.mp4",
      localPath: "/att/Video.mp4",
      mimeType: "video/mp4",
      formatLabel: "MP4",
      previewUrl: "data:image/jpeg;base64,AA",
    };
    const sending = prepareMessageAttachments([outgoingOf(video, 0)], ME, {
      desktop: true,
      uploadPath: (path, type, account) => table.upload(path, type, account),
      readFile: async () => new Uint8Array(),
      setPreview: async () => {},
      rememberPath: async () => {},
      cachePreview: async () => {},
      groups: new LivePhotoGroups(),
    });
    finish({ attachmentId: "att_video", sizeBytes: 900 });
    expect((await sending)[0]).toMatchObject({ attachmentId: "att_video", name: "Video.mp4" });
    expect(uploads).toHaveLength(1);
  });

  it("is not started without a signed-in session", async () => {
    const upload = vi.fn();
    await startComposerUpload("/att/Video.mp4", "video/mp4", { session: async () => null, uploads: { upload } });
    expect(upload).not.toHaveBeenCalled();
  });
});
