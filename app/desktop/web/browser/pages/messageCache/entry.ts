// The direct chats as the workspace starts them in a plain browser (no
// desktop bridge): received messages go to the browser's cache and come
// back after a reload.
import { createWindowState } from "../../../src/app/windowComposition";
import { startDirectChats } from "../../../src/registrations/directChats";

const w = window as unknown as Record<string, unknown>;
const state = createWindowState();
w.__start = (accountId: string) => {
  w.__stop = startDirectChats(accountId, undefined, state);
};
w.__receive = (accountId: string, messages: Array<Record<string, unknown>>) =>
  state.chatSync.publishEvents({
    accountId,
    events: messages.map((message) => ({
      eventId: `e:${message.messageId}`,
      eventType: "message.upsert",
      peerAccountId: null,
      messageId: String(message.messageId),
      occurredAt: "",
      payload: { message } as never,
    })),
  });
w.__chats = () =>
  state.sources
    .conversations("")
    .map((c) => ({ id: c.id, name: c.name, texts: c.messages.map((r) => r.text || r.turn?.assistantText || "") }));
