// The direct chats as the workspace starts them in a plain browser (no
// desktop bridge): received messages go to the browser's cache and come
// back after a reload.
import { sourceConversations } from "../../../src/app/conversationSources";
import { startDirectChats } from "../../../src/directChats/register";
import { publishChatSyncEvents } from "../../../src/sync/workspaceSync";

const w = window as unknown as Record<string, unknown>;
w.__start = (accountId: string) => {
  w.__stop = startDirectChats(accountId);
};
w.__receive = (accountId: string, messages: Array<Record<string, unknown>>) =>
  publishChatSyncEvents({
    accountId,
    events: messages.map((message) => ({ eventId: `e:${message.messageId}`, eventType: "message.upsert", peerAccountId: null, messageId: String(message.messageId), occurredAt: "", payload: { message } as never })),
  });
w.__chats = () => sourceConversations("").map((c) => ({ id: c.id, name: c.name, texts: c.messages.map((r) => r.text || r.turn?.assistantText || "") }));
