import { afterEach, describe, expect, it, vi } from "vitest";
import {
  MessageActionsStore,
  actionPreview,
  formatSelection,
  messageActionOf,
  type CloudForward,
  type CloudMessagePort,
  type MessageActionsPorts,
} from "../../src/messageActions/actionsStore";
import type { RowAttachment, TranscriptRow } from "../../src/transcript/types";
import { readMessageAction } from "../../src/envelopes/records";
import type { ChatConversation } from "../../src/chats/conversation";
import { CloudAuthError } from "../../src/cloud/request";
import { UNAVAILABLE_FOR_MUTATION } from "../../src/sync/engine";

const conversation = (id: string, patch: Partial<ChatConversation> = {}): ChatConversation => ({
  id,
  canonicalSessionId: id,
  name: id,
  type: "owned-agent",
  directness: "Agent chat",
  participants: ["Me", "Tamsu"],
  messages: [],
  unread: 0,
  desktopRuntimeBacked: true,
  updatedAtMs: 0,
  updatedAtLabel: "",
  ...patch,
});
const userRow = (id: string, text: string): TranscriptRow => ({
  id,
  role: "user",
  sender: "Me",
  isOwnMessage: true,
  senderType: "human",
  text,
  time: "10:00",
});
const cloudRow: TranscriptRow = {
  ...userRow("m9", "hello"),
  cloudMessageId: "c9",
  cloudConversationId: "conv1",
  cloudMessageVersion: 1,
};
const agentRow: TranscriptRow = {
  id: "a1",
  entryId: "e1",
  role: "owned-agent",
  sender: "Tamsu",
  text: "",
  time: "10:01",
  turn: {
    id: "t1",
    sessionId: "s1",
    prompt: "",
    status: "complete",
    message: "",
    assistantText: "Answer",
    thinkingText: "",
    tools: [],
    completed: true,
    succeeded: true,
  },
};

function harness(
  cloud: Partial<CloudMessagePort> | null = null,
  extra: Partial<MessageActionsPorts> = {},
  answers: Record<string, (args: Record<string, unknown>) => unknown> = {},
) {
  const calls: Array<[string, unknown]> = [];
  const opened: string[] = [];
  const errors: string[] = [];
  const conversations = [
    conversation("s1"),
    conversation("s2"),
    conversation("draft:local-chat"),
    conversation("session:group:g", { type: "group", desktopRuntimeBacked: false }),
    conversation("cloud:conversation:acct_ana:person", {
      canonicalSessionId: "session:direct-person:acct_ana:me",
      type: "person",
      desktopRuntimeBacked: false,
    }),
  ];
  const store = new MessageActionsStore({
    invoke: async <T>(name: string, args?: Record<string, unknown>) => {
      calls.push([name, args]);
      if (answers[name]) return answers[name](args ?? {}) as T;
      if (name === "desktop_chat_fork_session_from_message")
        return { state: null, forkedSessionId: "fork1", canonicalOnly: false } as T;
      return null as T;
    },
    conversations: () => conversations,
    viewerIdentityId: () => "human:me",
    viewerAccountId: () => "me",
    openSession: async (id) => void opened.push(id),
    onError: (m) => errors.push(m),
    cloud: cloud
      ? ({
          deleteMessage: async () => {},
          editMessage: async () => {},
          reaction: async () => {},
          ...cloud,
        } as CloudMessagePort)
      : null,
    now: () => 5000,
    ...extra,
  });
  return { store, calls, opened, errors };
}

describe("message actions", () => {
  it("offers cloud actions only with a cloud chat, and forks only on the own agent's finished answers", () => {
    const local = harness();
    expect(local.store.itemsFor(cloudRow, "s1")).toEqual(["quote", "discussion", "copy", "forward", "select"]);
    expect(local.store.itemsFor(agentRow, "s1")).toEqual(["quote", "discussion", "copy", "forward", "select", "fork"]);
    expect(local.store.itemsFor(agentRow, "session:group:g")).not.toContain("fork");
    const signedIn = harness({});
    expect(signedIn.store.itemsFor(cloudRow, "s1")).toEqual([
      "react",
      "quote",
      "discussion",
      "edit",
      "copy",
      "forward",
      "select",
      "delete",
    ]);
    // A group's row names its cloud message but not the cloud's view of it: no reactions, no edit.
    const groupRow: TranscriptRow = {
      ...userRow("gm-1", "hello"),
      cloudMessageId: "c7",
      cloudConversationId: "conv_g",
    };
    expect(signedIn.store.itemsFor(groupRow, "session:group:g")).toEqual([
      "quote",
      "discussion",
      "copy",
      "forward",
      "select",
      "delete",
    ]);
  });

  it("forwards three selected messages to a local chat as three records a millisecond apart, then opens it", async () => {
    const h = harness();
    const rows = [userRow("r1", "one"), userRow("r2", "two"), userRow("r3", "three")];
    h.store.startSelection(rows[0], "s1");
    h.store.toggleSelected(rows[2]);
    h.store.toggleSelected(rows[1]);
    h.store.forwardSelected(rows);
    expect(h.store.destinations().map((c) => c.id)).toEqual([
      "s1",
      "s2",
      "session:group:g",
      "cloud:conversation:acct_ana:person",
    ]);
    expect(await h.store.submitForward("s2", "ignored for several")).toBeNull();
    const written = h.calls.map(([, a]) => (a as { request: Record<string, unknown> }).request);
    expect(written.map((r) => [r.id, r.createdAtMs, r.contentText, r.sourceTransport])).toEqual([
      ["msg:forward:s2:r1:5000:0", 5000, "one", "desktop-forward"],
      ["msg:forward:s2:r2:5000:1", 5001, "two", "desktop-forward"],
      ["msg:forward:s2:r3:5000:2", 5002, "three", "desktop-forward"],
    ]);
    expect(h.opened).toEqual(["s2"]);
    expect(h.store.getSnapshot().selection).toBeNull();
    expect(await h.store.submitForward("s2", "")).toBeNull();
  });

  describe("after a forward the opened destination goes to what was forwarded, 80 ms later", () => {
    afterEach(() => vi.useRealTimers());
    const forward = async (destination: string, extra: Partial<MessageActionsPorts>) => {
      vi.useFakeTimers();
      const revealed: Array<[string, string | null]> = [];
      const h = harness({}, { ...extra, revealMessage: (id, messageId) => void revealed.push([id, messageId]) });
      h.store.openForward([userRow("r1", "one"), userRow("r2", "two")], "s1");
      expect(await h.store.submitForward(destination, "")).toBeNull();
      expect(h.opened).toEqual([destination]);
      await vi.advanceTimersByTimeAsync(79);
      expect(revealed).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      return revealed;
    };

    it("a local chat to the last forwarded record", async () => {
      expect(await forward("s2", {})).toEqual([["s2", "msg:forward:s2:r2:5000:1"]]);
    });

    it("a cloud conversation, whose message ids come later, to its latest message", async () => {
      const cloud = { isCloudConversation: () => true, sendToCloud: async () => {}, cloudToken: async () => "tok" };
      expect(await forward("session:group:g", cloud)).toEqual([["session:group:g", null]]);
    });
  });

  describe("forwarding into cloud conversations", () => {
    const cloudIds = new Set(["cloud:conversation:acct_ana:person", "session:group:g"]);
    const setup = (
      answers: Record<string, (args: Record<string, unknown>) => unknown> = {},
      token: string | null = "tok",
    ) => {
      const sent: Array<[string, CloudForward]> = [];
      const h = harness(
        {},
        {
          isCloudConversation: (id) => cloudIds.has(id),
          sendToCloud: async (id, item) => void sent.push([id, item]),
          cloudToken: async () => token,
        },
        {
          desktop_chat_cached_cloud_attachment_path: () => null,
          desktop_chat_download_cloud_attachment: (a) => `/cache/${a.attachmentId}`,
          desktop_chat_store_attachment_path: (a) => ({ path: `/store/${a.name}` }),
          ...answers,
        },
      );
      return { ...h, sent };
    };

    it("sends each message through the conversation's source with its forward action, to a person and to a group", async () => {
      for (const destination of cloudIds) {
        const h = setup();
        h.store.openForward([{ ...userRow("r1", "the plan"), timestampMs: 42 }], "s1");
        expect(await h.store.submitForward(destination, " have a look ")).toBeNull();
        expect(h.sent).toHaveLength(1);
        const [id, item] = h.sent[0];
        expect([id, item.text, item.attachments, item.voice]).toEqual([destination, "have a look", [], null]);
        expect(readMessageAction(item.messageAction)).toMatchObject({
          kind: "forward",
          source: {
            sourceSessionId: "s1",
            sourceMessageId: "r1",
            senderLabel: "Me",
            textPreview: "the plan",
            createdAtMs: null,
          },
        });
        expect(h.opened).toEqual([destination]);
        expect(h.calls).toEqual([]);
      }
    });

    it("makes cloud files and voice notes local first: the download cache, else a download with the session, then the attachment store", async () => {
      const h = setup({
        desktop_chat_cached_cloud_attachment_path: (a) => (a.attachmentId === "att_cached" ? "/cache/held.png" : null),
      });
      const row: TranscriptRow = {
        ...userRow("r1", ""),
        attachments: [
          { kind: "image", name: "here.png", localPath: "/local/here.png" },
          { kind: "image", name: "held.png", attachmentId: "att_cached" },
          { kind: "file", name: "report.pdf", attachmentId: "att_far" },
        ],
      };
      const voice: TranscriptRow = {
        ...userRow("r2", ""),
        voiceMessage: {
          mediaId: "att_voice",
          mimeType: "audio/mp4",
          durationMs: 1200,
          waveformSamples: [1, 2],
          transcript: "hi",
          transcription: null,
        },
      };
      h.store.openForward([row, voice], "s1");
      expect(await h.store.submitForward("cloud:conversation:acct_ana:person", "")).toBeNull();
      expect(h.sent.map(([, item]) => item.attachments.map((a) => a.localPath))).toEqual([
        ["/local/here.png", "/store/held.png", "/store/report.pdf"],
        [],
      ]);
      expect(h.sent[1][1].voice).toMatchObject({
        mediaId: "att_voice",
        localPath: "/store/Voice message.m4a",
        transcript: "hi",
      });
      expect(h.calls.filter(([name]) => name === "desktop_chat_download_cloud_attachment").map(([, a]) => a)).toEqual([
        { token: "tok", attachmentId: "att_far", name: "report.pdf" },
        { token: "tok", attachmentId: "att_voice", name: "Voice message.m4a" },
      ]);
      expect(h.store.getSnapshot().forward).toBeNull();
    });

    it("takes a Live Photo with its motion parts as local files, its preview fetched unless it is inline", async () => {
      const live = {
        video: { attachmentId: "att_mov", name: "IMG_1.MOV", mimeType: "video/quicktime" },
        playback: { attachmentId: "att_mp4", name: "IMG_1.mp4", mimeType: "video/mp4" },
      };
      const photo = (patch: Record<string, unknown>) => ({
        kind: "image" as const,
        name: "IMG_1.JPG",
        attachmentId: "att_still",
        livePhoto: live,
        ...patch,
      });
      const h = setup();
      h.store.openForward(
        [
          {
            ...userRow("r1", ""),
            attachments: [
              photo({ previewAttachmentId: "att_prev" }),
              photo({ previewUrl: "data:image/jpeg;base64,AAAA" }),
            ],
          } as TranscriptRow,
        ],
        "s1",
      );
      expect(await h.store.submitForward("cloud:conversation:acct_ana:person", "")).toBeNull();
      const [first, second] = h.sent[0][1].attachments as Array<
        RowAttachment & { livePhotoFiles?: Record<string, string> }
      >;
      expect(first).toMatchObject({
        localPath: "/store/IMG_1.JPG",
        livePhotoFiles: {
          previewPath: "/store/Live.preview.jpg",
          videoPath: "/store/IMG_1.MOV",
          playbackPath: "/store/IMG_1.mp4",
        },
      });
      expect(second.livePhotoFiles).toEqual({ videoPath: "/store/IMG_1.MOV", playbackPath: "/store/IMG_1.mp4" });
      expect(
        h.calls
          .filter(([name]) => name === "desktop_chat_download_cloud_attachment")
          .map(([, a]) => (a as { attachmentId: string }).attachmentId),
      ).toEqual(["att_still", "att_prev", "att_mov", "att_mp4"]);

      const noPreview = setup({
        desktop_chat_download_cloud_attachment: (a) =>
          a.attachmentId === "att_prev" ? Promise.reject(new Error("404")) : `/cache/${a.attachmentId}`,
      });
      noPreview.store.openForward(
        [{ ...userRow("r1", ""), attachments: [photo({ previewAttachmentId: "att_prev" })] } as TranscriptRow],
        "s1",
      );
      expect(await noPreview.store.submitForward("session:group:g", "")).toBe(
        "Could not download the Live Photo preview. Try again.",
      );
      const noMotion = setup({
        desktop_chat_download_cloud_attachment: (a) =>
          a.attachmentId === "att_mp4" ? Promise.reject(new Error("404")) : `/cache/${a.attachmentId}`,
      });
      noMotion.store.openForward([{ ...userRow("r1", ""), attachments: [photo({})] } as TranscriptRow], "s1");
      expect(await noMotion.store.submitForward("session:group:g", "")).toBe(
        "Unable to forward “IMG_1.JPG” because the original file could not be downloaded.",
      );
      expect([noPreview.sent, noMotion.sent]).toEqual([[], []]);
    });

    it.each([
      [
        "one file that cannot be had",
        [{ kind: "file" as const, name: "gone.pdf", attachmentId: "att_gone" }],
        "Unable to forward “gone.pdf” because the original file could not be downloaded.",
      ],
      [
        "two of them",
        [
          { kind: "file" as const, name: "a.pdf", attachmentId: "att_gone" },
          { kind: "file" as const, name: "b.pdf" },
        ],
        "Unable to forward 2 attachments because the original file could not be downloaded.",
      ],
      // Files without an id are told apart by their place in the message; one file listed twice is one.
      [
        "two without ids of one name",
        [
          { kind: "file" as const, name: "scan.pdf" },
          { kind: "file" as const, name: "scan.pdf" },
        ],
        "Unable to forward 2 attachments because the original file could not be downloaded.",
      ],
      [
        "one file listed twice",
        [
          { kind: "file" as const, name: "a.pdf", attachmentId: "att_gone" },
          { kind: "file" as const, name: "a.pdf", attachmentId: "att_gone" },
        ],
        "Unable to forward “a.pdf” because the original file could not be downloaded.",
      ],
    ])("stops before anything is sent for %s", async (_name, attachments, message) => {
      const h = setup({ desktop_chat_download_cloud_attachment: () => Promise.reject(new Error("404")) });
      h.store.openForward([userRow("r0", "first"), { ...userRow("r1", "files"), attachments }], "s1");
      expect(await h.store.submitForward("session:group:g", "")).toBe(message);
      expect(h.sent).toEqual([]);
      expect(h.store.getSnapshot().forward).not.toBeNull();
    });

    it("needs the stored session to fetch a file, and says when a send fails", async () => {
      const signedOut = setup({}, null);
      signedOut.store.openForward(
        [{ ...userRow("r1", ""), attachments: [{ kind: "file", name: "a.pdf", attachmentId: "att_far" }] }],
        "s1",
      );
      expect(await signedOut.store.submitForward("session:group:g", "")).toBe("Not signed in.");
      const failing = harness(
        {},
        { isCloudConversation: () => true, sendToCloud: () => Promise.reject(new Error("offline")) },
      );
      failing.store.openForward([userRow("r1", "text")], "s1");
      expect(await failing.store.submitForward("session:group:g", "")).toBe("Unable to forward messages");
    });
  });

  it("an action's source names the sender and previews the answer, text or files in at most 220 characters", () => {
    expect(messageActionOf("quote", agentRow, "s1").source).toMatchObject({
      senderLabel: "Tamsu",
      sourceMessageKind: "agent-turn",
      textPreview: "Answer",
      sourceMessageId: "a1",
    });
    const long = { ...userRow("r1", `${"word ".repeat(60)}\n\n end`), sender: "" };
    const preview = actionPreview(long);
    expect(preview.length).toBe(220);
    expect(preview.endsWith("…")).toBe(true);
    expect(preview).not.toMatch(/\s{2}/);
    expect(messageActionOf("quote", long, "s1").source.senderLabel).toBe("You");
    expect(
      actionPreview({
        ...userRow("r2", ""),
        attachments: [
          { kind: "file", name: "a" },
          { kind: "file", name: "b" },
        ],
      }),
    ).toBe("[2 attachments]");
    expect(
      messageActionOf("forward", { ...userRow("r3", ""), attachments: [{ kind: "file", name: "a" }] }, "s1").source,
    ).toMatchObject({ attachmentOnly: true, attachmentCount: 1 });
  });

  it("a forward to a chat that is gone is refused, and one message carries its comment", async () => {
    const h = harness();
    h.store.openForward([userRow("r1", "one")], "s1");
    expect(await h.store.submitForward("missing", "")).toBe("Forward destination is no longer available.");
    expect(await h.store.submitForward("s2", "  see this  ")).toBeNull();
    expect((h.calls[0][1] as { request: { contentText: string } }).request.contentText).toBe("see this");
  });

  it("a delete the cloud refuses brings the row back and says so; an accepted one clears the local copy", async () => {
    const refused = harness({ deleteMessage: async () => Promise.reject(new Error("forbidden")) });
    refused.store.openDelete(cloudRow, "s1");
    await refused.store.confirmDelete(true);
    expect(refused.store.getSnapshot().hidden.size).toBe(0);
    expect(refused.store.getSnapshot().deleting?.error).toBe("Could not delete message.");
    expect(refused.calls).toEqual([]);

    const sent: unknown[] = [];
    const accepted = harness({ deleteMessage: async (...args) => void sent.push(args) });
    accepted.store.openDelete(cloudRow, "s1");
    await accepted.store.confirmDelete(false);
    expect(sent).toEqual([["conv1", "c9", false]]);
    expect(accepted.calls).toEqual([
      ["desktop_canonical_delete_cloud_message", { cloudMessageId: "c9", accountId: "me" }],
    ]);
    expect([...accepted.store.getSnapshot().hidden]).toEqual(expect.arrayContaining(["m9", "c9"]));
    expect(accepted.store.getSnapshot().deleting).toBeNull();
  });

  it("an edit saves only a changed text and keeps it when the cloud refuses", async () => {
    const h = harness({ editMessage: async () => Promise.reject(new Error("conflict")) });
    h.store.startEdit(cloudRow, "s1");
    expect(h.store.canSaveEdit()).toBe(false);
    h.store.setEditText("hello there");
    await h.store.saveEdit("conv1");
    expect(h.errors).toEqual(["Could not edit message."]);
    expect(h.store.getSnapshot().editing).toMatchObject({
      text: "hello there",
      saving: false,
      expectedVersion: 1,
      cloudConversationId: "conv1",
    });

    // A conversation the chat sync cannot find even after a bootstrap is named as such.
    const gone = harness({
      editMessage: async () => Promise.reject(new CloudAuthError(UNAVAILABLE_FOR_MUTATION, "unknown", 0)),
    });
    gone.store.startEdit(cloudRow, "s1");
    gone.store.setEditText("hello there");
    await gone.store.saveEdit("conv1");
    expect(gone.errors).toEqual(["This conversation is unavailable for reliable chat sync."]);
  });

  it("a reaction the viewer gave is taken back, another is added", async () => {
    const seen: unknown[] = [];
    const h = harness({ reaction: async (...args) => void seen.push(args) });
    const row = { ...cloudRow, reactions: [{ value: "👍", accountIds: ["me"] }] };
    await h.store.react(row, "👍");
    await h.store.react(row, "🎉");
    expect(seen).toEqual([
      ["conv1", "c9", "👍", false],
      ["conv1", "c9", "🎉", true],
    ]);
  });

  it("forks from an answer and opens the fork; copies the selection in transcript order", async () => {
    const h = harness();
    await h.store.fork(agentRow, "s1");
    expect(h.calls).toEqual([["desktop_chat_fork_session_from_message", { sessionId: "s1", messageEntryId: "e1" }]]);
    expect(h.opened).toEqual(["fork1"]);
    expect(formatSelection([userRow("r1", "one"), agentRow])).toBe("Me (10:00): one\n\nTamsu (10:01): Answer");
  });

  it("records a fork in the cloud after opening it; a refused record leaves the fork and says so", async () => {
    const recorded: Array<[string, string, string | null]> = [];
    const h = harness(null, { recordFork: async (...args) => void recorded.push(args) });
    await h.store.fork(agentRow, "s1");
    expect(recorded).toEqual([["s1", "fork1", "e1"]]);
    expect(h.opened).toEqual(["fork1"]);
    expect(h.errors).toEqual([]);

    const refused = harness(null, {
      recordFork: async () => {
        throw new Error("Could not create cloud session fork.");
      },
    });
    await refused.store.fork(agentRow, "s1");
    expect(refused.opened).toEqual(["fork1"]);
    expect(refused.errors).toEqual(["Fork created, but Cloud fork sync failed: Could not create cloud session fork."]);

    // A fork the back end could not make is not recorded.
    const failed = harness(
      null,
      { recordFork: async (...args) => void recorded.push(args) },
      {
        desktop_chat_fork_session_from_message: () => {
          throw new Error("Unable to fork session");
        },
      },
    );
    recorded.length = 0;
    await failed.store.fork(agentRow, "s1");
    expect(recorded).toEqual([]);
  });
});
