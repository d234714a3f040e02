import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DiscussionController, discussionPorts, discussionTargetOfMessage } from "../../src/messageActions/discussion";
import { ThreadReadMarks, discussionUnread, rootKeyOf } from "../../src/messageActions/threadReads";
import type { CloudMessagePort } from "../../src/messageActions/actionsStore";

const ROOT = "6F1C2A3B-0000-4000-8000-00000000AAAA";

function harness(answers: Array<unknown[] | Error>) {
  let account: string | null = "acct_me";
  const loads: string[] = [];
  const saves: Array<[string, string, number]> = [];
  let release: (() => void) | null = null;
  let hold = false;
  const marks = new ThreadReadMarks({
    accountId: () => account,
    load: async (conversationId) => {
      loads.push(conversationId);
      if (hold) await new Promise<void>((resolve) => (release = resolve));
      const next = answers.length > 1 ? answers.shift()! : answers[0];
      if (next instanceof Error) throw next;
      return next;
    },
    save: async (conversationId, root, sequence) => {
      saves.push([conversationId, root, sequence]);
      return { root_message_id: root, root_client_message_id: "client-1", last_read_sequence: sequence + 1 };
    },
  });
  return {
    marks,
    loads,
    saves,
    signIn: (next: string | null) => (account = next),
    holdNext: () => (hold = true),
    release: () => ((hold = false), release?.()),
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("read marks of a conversation's discussions", () => {
  it("are read at once and 2 s after each read ends, kept under the root's id and client id, and never move back", async () => {
    const h = harness([
      [{ root_message_id: ROOT, root_client_message_id: "Client-A", last_read_sequence: 7 }],
      new Error("offline"),
      [
        { root_message_id: ROOT, last_read_sequence: 4 },
        { root_message_id: "other", last_read_sequence: 2 },
      ],
    ]);
    h.marks.show("conv_1");
    await vi.advanceTimersByTimeAsync(0);
    expect([
      h.marks.markOf("conv_1", ROOT.toLowerCase()),
      h.marks.markOf("conv_1", "client-a"),
      h.marks.markOf("conv_2", ROOT),
    ]).toEqual([7, 7, 0]);
    await vi.advanceTimersByTimeAsync(1999);
    expect(h.loads).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.loads).toHaveLength(2);
    // A failed read is ignored and the next comes 2 s later; a lower mark does not lower the known one.
    await vi.advanceTimersByTimeAsync(2000);
    expect(h.loads).toHaveLength(3);
    expect([h.marks.markOf("conv_1", ROOT), h.marks.markOf("conv_1", "other")]).toEqual([7, 2]);
    // Showing the same conversation again starts nothing new; none stops the reads.
    h.marks.show("conv_1");
    h.marks.show(null);
    await vi.advanceTimersByTimeAsync(10000);
    expect(h.loads).toHaveLength(3);
  });

  it("drop a read whose account signed out meanwhile, and keep the marks of each account apart", async () => {
    const h = harness([[{ root_message_id: ROOT, last_read_sequence: 9 }]]);
    h.holdNext();
    h.marks.show("conv_1");
    await vi.advanceTimersByTimeAsync(0);
    h.signIn("acct_other");
    h.release();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.marks.markOf("conv_1", ROOT)).toBe(0);
    h.signIn("acct_me");
    expect(h.marks.markOf("conv_1", ROOT)).toBe(0);
    h.marks.stop();
  });

  it("marking read sends the mark and merges the one the cloud returns", async () => {
    const h = harness([[]]);
    await h.marks.markRead("conv_1", ROOT, 5);
    expect(h.saves).toEqual([["conv_1", ROOT, 5]]);
    expect([h.marks.markOf("conv_1", ROOT), h.marks.markOf("conv_1", "client-1")]).toEqual([6, 6]);
  });

  it.each([
    ["another's reply above the mark", ROOT, [{ sequence: 8, own: false }], 7, true],
    [
      "only own replies above it",
      ROOT,
      [
        { sequence: 8, own: true },
        { sequence: 3, own: false },
      ],
      7,
      false,
    ],
    ["a reply at the mark", ROOT, [{ sequence: 7, own: false }], 7, false],
    ["a root without a UUID id", "msg_root", [{ sequence: 8, own: false }], 0, false],
  ])("a discussion with %s is unread: %s", (_name, root, replies, mark, unread) => {
    expect(discussionUnread(rootKeyOf(root), replies, mark)).toBe(unread);
  });
});

describe("a discussion opened by its message id", () => {
  const wire = (id: string, seq: number, sender = "acct_peer") => ({
    id,
    conversation_id: "conv_1",
    conversation_sequence: seq,
    sender_account_id: sender,
    content: { blocks: [{ type: "text", text: `text ${id}` }] },
    created_at: "2026-05-01T10:00:00.000Z",
  });
  const conversation = {
    id: "cloud:conversation:acct_peer:person",
    canonicalSessionId: "session:direct-person:acct_me:acct_peer",
    messages: [
      {
        role: "person" as const,
        sender: "Ana",
        text: "hi",
        time: "",
        cloudConversationId: "conv_1",
        cloudMessageId: "other",
      },
    ],
  };

  it("takes the root from the page, reveals the named reply unless it is read, and marks through the stored marks", async () => {
    const saved: number[] = [];
    const port: CloudMessagePort = {
      deleteMessage: async () => {},
      editMessage: async () => {},
      reaction: async () => {},
      thread: async () => ({
        root: wire(ROOT, 1),
        messages: [wire("r2", 2), wire("r3", 3)],
        first_unread_message_id: null,
        next_after_sequence: null,
      }),
      threadReads: async () => [{ root_message_id: ROOT, last_read_sequence: 2 }],
      saveThreadRead: async (_c, root, sequence) => {
        saved.push(sequence);
        return { root_message_id: root, last_read_sequence: sequence };
      },
    };
    const marks = new ThreadReadMarks({
      accountId: () => "acct_me",
      load: port.threadReads!,
      save: port.saveThreadRead!,
    });
    marks.show("conv_1");
    await vi.advanceTimersByTimeAsync(0);
    const controller = new DiscussionController(discussionPorts(port, () => "acct_me", marks));
    const read = discussionTargetOfMessage(conversation, "r2")!;
    expect([read.conversationId, read.rootMessageId, read.peerAccountId]).toEqual(["conv_1", "r2", "acct_peer"]);
    await controller.open({ ...read, rootMessageId: ROOT });
    // r2 is at the mark: the view shows the root instead.
    expect(controller.getSnapshot().showId).toBe(ROOT);
    expect(controller.getSnapshot().target?.rootText).toBe(`text ${ROOT}`);
    await controller.open({ ...discussionTargetOfMessage(conversation, "r3")!, rootMessageId: ROOT });
    expect(controller.getSnapshot().showId).toBe("r3");
    controller.markSeen(2);
    controller.markSeen(3);
    await vi.advanceTimersByTimeAsync(0);
    expect(saved).toEqual([3]);
    expect(marks.markOf("conv_1", ROOT)).toBe(3);
    controller.close();
    marks.stop();
    expect(discussionTargetOfMessage({ ...conversation, messages: [] }, "r2")).toBeNull();
  });
});
