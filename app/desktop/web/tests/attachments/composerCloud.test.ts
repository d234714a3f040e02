import { afterEach, describe, expect, it } from "vitest";
import { registerConversationSource } from "../../src/app/conversationSources";
import { outgoingOf } from "../../src/attachments/composerCloud";
import { DirectChatsSource } from "../../src/directChats/directChatsSource";
import { conversationKey } from "../../src/directChats/keys";
import type { PreparedAttachment } from "../../src/media/uploadPreparation";
import type { RowAttachment } from "../../src/transcript/types";
import type { LocalMessage } from "../../src/sync/wire";
import { WorkspaceStore } from "../../src/workspace/workspaceStore";

const ME = "acct_me";
const BOB = "acct_bob";
const photo: RowAttachment = { kind: "image", name: "Screenshot.png", localPath: "/att/a.png", mimeType: "image/png", sizeBytes: 2048, widthPixels: 40, heightPixels: 30, previewUrl: "data:image/png;base64,AA" };
const prepared: PreparedAttachment = { attachmentId: "att_1", name: "Screenshot.png", kind: "image", mimeType: "image/png", sizeBytes: 2048, widthPixels: 40, heightPixels: 30 };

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
        messageId: `m${sent.length}`, fromAccountId: ME, toAccountId: BOB, body: text, createdAt: new Date().toISOString(), deliveredAt: null, readAt: null, direction: "outgoing",
        sessionId: sessionId ?? "", attachments: [...attachments], voiceMessage: null, planCard: null, conversationId: "c1", conversationSequence: sent.length,
        clientMessageId: null, messageKind: "text", canonicalHistoryLocalMessageId: null, version: 1, editedAt: null, deletedAt: null, reactions: [],
      } as LocalMessage;
    },
  });
  source.setContacts([{ accountId: BOB, tamsuId: null, displayName: "Bob", avatarUrl: null, nodeId: null, createdAt: null, kind: "person", cloudAgentId: null, supportTicketEnabled: false }]);
  unregister = registerConversationSource("direct-chats", source);
  const invoke = async <T,>(name: string): Promise<T> =>
    (name === "desktop_chat_state" ? { activeSessionId: "draft:local-chat", sessions: [], activeSession: { id: "draft:local-chat", draft: true }, localAgent: { label: "Tamsu" } } : null) as T;
  const store = new WorkspaceStore({ invoke, watchTurn: () => () => {}, inDesktopShell: true, store: null, prepareCloudAttachments: prepare });
  return { store, sent, source };
}

describe("composer attachments sent into a cloud conversation", () => {
  it("are uploaded first and the message carries the cloud's records, also without text", async () => {
    const asked: RowAttachment[][] = [];
    const { store, sent, source } = setUp(async (list) => {
      asked.push([...list]);
      return [prepared];
    });
    await store.load();
    await store.select(conversationKey(BOB, "person"));
    await store.send("", ["/att/a.png"], [photo]);
    expect(asked).toEqual([[photo]]);
    expect(sent).toEqual([{ text: "", attachments: [prepared] }]);
    expect(source.conversations("")[0].messages[0].attachments).toEqual([prepared]);
    await store.send("just words");
    expect(asked).toHaveLength(1);
    expect(sent[1]).toEqual({ text: "just words", attachments: [] });
    store.dispose();
  });

  it("send nothing when the upload fails or is cancelled, and show why", async () => {
    const { store, sent } = setUp(async () => Promise.reject(new Error("Sending cancelled")));
    await store.load();
    await store.select(conversationKey(BOB, "person"));
    await store.send("look", ["/att/a.png"], [photo]);
    expect(sent).toEqual([]);
    expect(store.getSnapshot().error).toBe("Sending cancelled");
    store.dispose();
  });

  it("map to the preparation's input with their local path and sizes", () => {
    expect(outgoingOf(photo, 0)).toEqual({ id: "Screenshot.png-/att/a.png", name: "Screenshot.png", kind: "image", path: "/att/a.png", mimeType: "image/png", sizeBytes: 2048, widthPixels: 40, heightPixels: 30, previewUrl: "data:image/png;base64,AA" });
    expect(outgoingOf({ kind: "file", name: "a.bin", attachmentId: "att_9", subtype: null }, 3)).toEqual({ id: "a.bin-3", name: "a.bin", kind: "file", path: null, attachmentId: "att_9" });
  });
});
