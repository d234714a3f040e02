import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createWindowState } from "../../src/app/windowComposition";
import type { WindowState } from "../../src/window/windowState";
import type { ConversationSource } from "../../src/window/conversationSources";
import type { CloudMessages } from "../../src/sync/cloudMessages";
import { startDirectChats } from "../../src/registrations/directChats";
import { startCloudGroups } from "../../src/groups/register";
import type { InterfaceEvent } from "../../src/sync/engine";

// The window's direct chats and groups beside one chat sync: what they read of the arriving messages.
const ME = "acct_me";
const BOB = "acct_bob";
const SESSION = `session:direct-person:${BOB}:${ME}`;

const upsert = (n: number): InterfaceEvent => ({
  eventId: `e${n}`,
  eventType: "message.upsert",
  peerAccountId: BOB,
  messageId: `m${n}`,
  occurredAt: "",
  payload: {
    message: {
      messageId: `m${n}`,
      fromAccountId: BOB,
      toAccountId: ME,
      body: `Message ${n}`,
      createdAt: new Date(Date.UTC(2026, 4, 1, 9, n)).toISOString(),
      sessionId: SESSION,
      conversationId: "c1",
      conversationSequence: n,
    } as never,
  },
});
const arrive = (state: WindowState, from: number, to: number) => {
  for (let n = from; n <= to; n += 1) state.chatSync.publishEvents({ accountId: ME, events: [upsert(n)] });
};

// The record a registered source reads its messages from.
const recordOf = (state: WindowState, key: string) =>
  (state.sources as unknown as { sources: Map<string, ConversationSource & { messages: CloudMessages }> }).sources.get(
    key,
  )?.messages;
const ids = (record: CloudMessages | undefined) => (record?.messagesByPeer[BOB] ?? []).map((m) => m.messageId);

// The desktop's bridge: an empty canonical store, nothing else to answer (the groups run in the desktop only).
beforeEach(() => {
  (window as unknown as { __TAMSU__: unknown }).__TAMSU__ = {
    listen: async () => () => undefined,
    invoke: async (name: string) =>
      name === "desktop_canonical_session_catalog"
        ? { profile: null, identities: [], sessions: [], participants: [] }
        : null,
  };
});
afterEach(() => {
  delete (window as unknown as { __TAMSU__?: unknown }).__TAMSU__;
});

describe("the received messages of a window", () => {
  it("are read once for the direct chats and the groups, follow the sync while either runs and start afresh after both stopped", async () => {
    const state = createWindowState();
    const stopDirect = startDirectChats(ME, undefined, state);
    const stopGroups = startCloudGroups(ME, undefined, state);
    arrive(state, 1, 30);
    const direct = recordOf(state, "direct-chats");
    const groups = recordOf(state, "cloud-groups");
    expect(ids(direct)).toHaveLength(30);
    // One record: each message is the same object in both, not a copy read from the event again.
    expect(groups?.messagesByPeer[BOB]).toBe(direct?.messagesByPeer[BOB]);

    // The groups stop; the direct chats still hear what arrives.
    stopGroups();
    arrive(state, 31, 32);
    expect(ids(recordOf(state, "direct-chats")).slice(-2)).toEqual(["m31", "m32"]);

    // Both stopped: nothing keeps the messages or follows the sync, and the next start reads only what comes then.
    stopDirect();
    arrive(state, 33, 34);
    expect(ids(direct)).toHaveLength(32);
    const again = startDirectChats(ME, undefined, state);
    arrive(state, 35, 35);
    expect(ids(recordOf(state, "direct-chats"))).toEqual(["m35"]);
    again();
    // What the stopped features still had under way settles before the bridge goes.
    await new Promise((resolve) => setTimeout(resolve));
  });
});
