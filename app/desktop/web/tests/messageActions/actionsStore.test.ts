import { describe, expect, it } from "vitest";
import { MessageActionsStore, formatSelection, type CloudMessagePort } from "../../src/messageActions/actionsStore";
import type { TranscriptRow } from "../../src/transcript/types";
import { decodeDirectEnvelope } from "../../src/envelopes/direct";
import { readMessageAction } from "../../src/envelopes/records";
import type { ChatConversation } from "../../src/workspace/conversation";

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
const userRow = (id: string, text: string): TranscriptRow => ({ id, role: "user", sender: "Me", isOwnMessage: true, senderType: "human", text, time: "10:00" });
const cloudRow: TranscriptRow = { ...userRow("m9", "hello"), cloudMessageId: "c9", cloudConversationId: "conv1", cloudMessageVersion: 1 };
const agentRow: TranscriptRow = {
  id: "a1",
  entryId: "e1",
  role: "owned-agent",
  sender: "Tamsu",
  text: "",
  time: "10:01",
  turn: { id: "t1", sessionId: "s1", prompt: "", status: "complete", message: "", assistantText: "Answer", thinkingText: "", tools: [], completed: true, succeeded: true },
};

function harness(cloud: Partial<CloudMessagePort> | null = null) {
  const calls: Array<[string, unknown]> = [];
  const opened: string[] = [];
  const errors: string[] = [];
  const conversations = [
    conversation("s1"),
    conversation("s2"),
    conversation("draft:local-chat"),
    conversation("session:group:g", { type: "group", desktopRuntimeBacked: false }),
    conversation("cloud:conversation:acct_ana:person", { canonicalSessionId: "session:direct-person:acct_ana:me", type: "person", desktopRuntimeBacked: false }),
  ];
  const store = new MessageActionsStore({
    invoke: async <T>(name: string, args?: Record<string, unknown>) => {
      calls.push([name, args]);
      if (name === "desktop_chat_fork_session_from_message") return { state: null, forkedSessionId: "fork1", canonicalOnly: false } as T;
      return null as T;
    },
    conversations: () => conversations,
    viewerIdentityId: () => "human:me",
    viewerAccountId: () => "me",
    openSession: async (id) => void opened.push(id),
    onError: (m) => errors.push(m),
    cloud: cloud ? ({ deleteMessage: async () => {}, editMessage: async () => {}, reaction: async () => {}, ...cloud } as CloudMessagePort) : null,
    now: () => 5000,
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
    expect(signedIn.store.itemsFor(cloudRow, "s1")).toEqual(["react", "quote", "discussion", "edit", "copy", "forward", "select", "delete"]);
  });

  it("forwards three selected messages to a local chat as three records a millisecond apart, then opens it", async () => {
    const h = harness();
    const rows = [userRow("r1", "one"), userRow("r2", "two"), userRow("r3", "three")];
    h.store.startSelection(rows[0], "s1");
    h.store.toggleSelected(rows[2]);
    h.store.toggleSelected(rows[1]);
    h.store.forwardSelected(rows);
    expect(h.store.destinations().map((c) => c.id)).toEqual(["s1", "s2", "session:group:g", "cloud:conversation:acct_ana:person"]);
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

  it("forwards to a person's cloud chat as direct envelopes carrying the forward action, and refuses attachments there", async () => {
    const sent: Array<[string, string, unknown]> = [];
    const h = harness({ sendDirect: async (peer, body, options) => void sent.push([peer, body, options]) });
    h.store.openForward([{ ...userRow("r1", "the plan"), timestampMs: 42 }], "s1");
    expect(await h.store.submitForward("cloud:conversation:acct_ana:person", " have a look ")).toBeNull();
    expect(sent.map(([peer, , options]) => [peer, options])).toEqual([["acct_ana", { sessionId: "session:direct-person:acct_ana:me", conversationKind: "direct" }]]);
    const envelope = decodeDirectEnvelope(sent[0][1])!;
    expect(envelope.text).toBe("have a look");
    expect(readMessageAction(envelope.messageAction)).toMatchObject({ kind: "forward", source: { sourceSessionId: "s1", sourceMessageId: "r1", senderLabel: "Me", textPreview: "the plan", createdAtMs: 42 } });
    expect(h.opened).toEqual(["cloud:conversation:acct_ana:person"]);
    expect(h.calls).toEqual([]);
    h.store.openForward([{ ...userRow("r2", "photo"), attachments: [{ kind: "image", name: "a.png" }] }], "s1");
    expect(await h.store.submitForward("cloud:conversation:acct_ana:person", "")).toBe("Unable to forward messages");
    expect(sent).toHaveLength(1);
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
    expect(accepted.calls).toEqual([["desktop_canonical_delete_cloud_message", { cloudMessageId: "c9", accountId: "me" }]]);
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
    expect(h.store.getSnapshot().editing).toMatchObject({ text: "hello there", saving: false, expectedVersion: 1, cloudConversationId: "conv1" });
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
});
