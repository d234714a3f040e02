import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { decodeDirectEnvelope } from "../../src/envelopes/direct";
import {
  DiscussionController,
  discussionPorts,
  discussionTargetOf,
  type DiscussionPorts,
} from "../../src/messageActions/discussion";

const wire = (id: string, seq: number, sender = "acct_peer", text = `reply ${id}`) => ({
  id,
  conversation_id: "conv_1",
  conversation_sequence: seq,
  sender_account_id: sender,
  content: { blocks: [{ type: "text", text }] },
  created_at: `2026-05-01T10:00:${String(seq).padStart(2, "0")}.000Z`,
});
const row = {
  id: "r1",
  role: "person" as const,
  sender: "Ana",
  text: "Shall we meet?",
  time: "10:00",
  timestampMs: 1000,
  cloudConversationId: "conv_1",
  cloudMessageId: "msg_root",
};
const conversation = {
  id: "cloud:conversation:acct_peer:person",
  canonicalSessionId: "session:direct-person:acct_me:acct_peer",
};

function harness(pages: Array<unknown | Error>) {
  let account: string | null = "acct_me";
  const calls: Array<[string, number | undefined]> = [];
  const reads: number[] = [];
  const sent: Array<[string, unknown]> = [];
  const ports: DiscussionPorts = {
    accountId: () => account,
    thread: vi.fn(async (_c: string, _r: string, after?: number) => {
      calls.push(["thread", after]);
      const next = pages.length > 1 ? pages.shift() : pages[0];
      if (next instanceof Error) throw next;
      return next;
    }),
    saveRead: vi.fn(async (_c: string, _r: string, sequence: number) => void reads.push(sequence)),
    send: vi.fn(async (_t, text, action) => void sent.push([text, action])),
  };
  const controller = new DiscussionController(ports);
  return { controller, calls, reads, sent, ports, switchAccount: (next: string) => (account = next) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the discussion panel's controller", () => {
  it("opens on the first unread reply, merges later pages by id and polls for live replies only at the thread's end", async () => {
    const h = harness([
      {
        root: wire("msg_root", 1, "acct_peer", "Shall we meet?"),
        messages: [wire("a", 2), wire("b", 3)],
        first_unread_message_id: "b",
        next_after_sequence: 3,
        is_thread: true,
      },
      { messages: [wire("b", 3), wire("c", 5), wire("d", 4)], next_after_sequence: null },
      { messages: [wire("e", 6)] },
      { messages: [] },
    ]);
    const target = discussionTargetOf(row, conversation)!;
    await h.controller.open(target);
    const s = h.controller.getSnapshot();
    expect([s.showId, s.firstUnreadMessageId, s.nextAfterSequence, s.replies.map((r) => r.id)]).toEqual([
      "b",
      "b",
      3,
      ["a", "b"],
    ]);
    // a next page exists: no live poll
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.calls).toEqual([["thread", undefined]]);
    await h.controller.loadMore();
    expect(h.controller.getSnapshot().replies.map((r) => r.id)).toEqual(["a", "b", "d", "c"]);
    await vi.advanceTimersByTimeAsync(1999);
    expect(h.calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.calls.at(-1)).toEqual(["thread", 5]);
    expect(h.controller.getSnapshot().replies.map((r) => r.id)).toEqual(["a", "b", "d", "c", "e"]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(h.calls.at(-1)).toEqual(["thread", 6]);
    h.controller.close();
    await vi.advanceTimersByTimeAsync(10000);
    expect(h.calls).toHaveLength(4);
  });

  it("drops a page that arrives for another account or after a newer open, and shows the failure sentence", async () => {
    const h = harness([new Error("500")]);
    await h.controller.open(discussionTargetOf(row, conversation)!);
    expect(h.controller.getSnapshot().error).toBe("Could not open this discussion. Retry, or return to the chat.");

    let release: (v: unknown) => void = () => {};
    const slow = harness([{}]);
    (slow.ports.thread as ReturnType<typeof vi.fn>).mockImplementationOnce(() => new Promise((r) => (release = r)));
    const opening = slow.controller.open(discussionTargetOf(row, conversation)!);
    slow.switchAccount("acct_other");
    release({ root: wire("msg_root", 1), messages: [wire("x", 2)] });
    await opening;
    expect(slow.controller.getSnapshot().replies).toEqual([]);
  });

  it("clamps the width to 304–640 px by drag and by 16 px key steps", () => {
    const { controller } = harness([{}]);
    expect(controller.getSnapshot().width).toBe(384);
    controller.resize(700);
    expect(controller.getSnapshot().width).toBe(640);
    controller.resizeByKey("ArrowLeft");
    expect(controller.getSnapshot().width).toBe(640);
    controller.resize(100);
    expect(controller.getSnapshot().width).toBe(304);
    controller.resizeByKey("ArrowLeft");
    expect(controller.getSnapshot().width).toBe(320);
    expect(controller.resizeByKey("Enter")).toBe(false);
  });

  it("marks read once per higher sequence, and tries a failed mark again", async () => {
    const h = harness([{ root: wire("msg_root", 1), messages: [] }]);
    await h.controller.open(discussionTargetOf(row, conversation)!);
    (h.ports.saveRead as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error("offline"));
    h.controller.markSeen(4);
    await vi.advanceTimersByTimeAsync(0);
    h.controller.markSeen(4);
    h.controller.markSeen(4);
    h.controller.markSeen(3);
    h.controller.markSeen(0);
    await vi.advanceTimersByTimeAsync(0);
    expect((h.ports.saveRead as ReturnType<typeof vi.fn>).mock.calls.map((c) => c[2])).toEqual([4, 4]);
  });

  it("sends a reply as a direct envelope with the root's thread action to the person's session", async () => {
    const sendDirect = vi.fn(async () => {});
    const ports = discussionPorts(
      {
        deleteMessage: vi.fn(),
        editMessage: vi.fn(),
        reaction: vi.fn(),
        thread: async () => ({ root: wire("msg_root", 1), messages: [] }),
        sendDirect,
      },
      () => "acct_me",
    );
    const controller = new DiscussionController(ports);
    await controller.open(discussionTargetOf(row, conversation)!);
    expect(await controller.send("  Tuesday works  ")).toBe(true);
    const [peer, body, options] = sendDirect.mock.calls[0] as unknown as [string, string, unknown];
    expect([peer, options]).toEqual([
      "acct_peer",
      { sessionId: "session:direct-person:acct_me:acct_peer", conversationKind: "direct" },
    ]);
    const envelope = decodeDirectEnvelope(body)!;
    expect(envelope.text).toBe("Tuesday works");
    expect(envelope.messageAction).toMatchObject({
      kind: "thread",
      source: {
        sourceMessageId: "msg_root",
        sourceSessionId: "session:direct-person:acct_me:acct_peer",
        senderLabel: "Ana",
        textPreview: "Shall we meet?",
      },
    });
    // a group conversation has no direct peer: the reply is refused with a sentence
    const group = new DiscussionController(ports);
    await group.open(discussionTargetOf(row, { id: "session:group:g1" })!);
    expect(await group.send("hi")).toBe(false);
    expect(group.getSnapshot().error).toBe("Could not send to this discussion.");
  });
});
