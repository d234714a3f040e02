import { describe, expect, it } from "vitest";
import type { RowVoiceMessage, TurnView } from "../../src/transcript/types";
import type { DesktopChatState } from "../../src/chats/chatState";
import { WorkspaceStore } from "../../src/workspace/workspaceStore";

const voice: RowVoiceMessage = {
  mediaId: "pending:u9",
  localPath: "/v/a.m4a",
  mimeType: "audio/mp4",
  durationMs: 2000,
  waveformSamples: [0.3, 0.6],
  transcript: "book a table",
  transcription: {
    status: "ready",
    sourceVersion: "pending:u9",
    engine: "apple-speech-v1",
    attempts: 1,
    language: "en-US",
  },
};

function store(failing: string | null = null) {
  const calls: Array<{ name: string; args?: Record<string, unknown> }> = [];
  let active = "draft:local-chat";
  const sessions: DesktopChatState["sessions"] = [];
  const state = (): DesktopChatState => ({
    activeSessionId: active,
    sessions: [...sessions],
    activeSession: active.startsWith("draft:")
      ? { id: active, title: "New chat", draft: true }
      : { id: active, title: "s", messages: [] },
    localAgent: { label: "Tamsu" },
  });
  const invoke = async <T>(name: string, args?: Record<string, unknown>): Promise<T> => {
    calls.push({ name, args });
    if (name === failing) throw new Error("");
    if (name === "desktop_chat_state") return state() as T;
    if (name === "desktop_chat_new_session" || name === "desktop_chat_rename_session") {
      if (!sessions.length) sessions.push({ id: "s1", title: "New session", updatedAtMs: 1, messageCount: 0 });
      active = "s1";
      return state() as T;
    }
    if (name === "desktop_chat_start_message")
      return {
        id: "turn-1",
        sessionId: "s1",
        prompt: "",
        status: "preparing",
        message: "",
        assistantText: "",
        thinkingText: "",
        tools: [],
        completed: false,
        succeeded: false,
      } as TurnView as T;
    return undefined as T;
  };
  let n = 0;
  const s = new WorkspaceStore({
    invoke,
    watchTurn: () => () => {},
    inDesktopShell: true,
    humanIdentityId: "human:me",
    uuid: () => `u${(n += 1)}`,
    now: () => 1000,
    store: null,
  });
  return { s, calls };
}

describe("a voice message sent to a local agent session", () => {
  it("is saved as a voice request with its recording and transcript, and the agent reads the transcript", async () => {
    const { s, calls } = store();
    await s.load();
    await s.sendVoice(voice);
    const saved = calls.find((c) => c.name === "desktop_canonical_append_message")!.args!.request as Record<
      string,
      unknown
    >;
    expect(saved).toMatchObject({
      messageKind: "voice",
      contentText: "Voice message",
      content: { voiceMessage: voice },
    });
    const started = calls.find((c) => c.name === "desktop_chat_start_message")!.args!;
    expect(started.text).toBe(
      "[Voice transcript; audio was not provided. Tone, speaker identity, and background sounds are unknown.]\nbook a table",
    );
    expect(s.getSnapshot().pending.get("s1")?.[0]).toMatchObject({ text: "Voice message", voiceMessage: voice });
    // While that answer runs, a second recording waits instead of being queued as bare text.
    await expect(s.sendVoice(voice)).rejects.toThrow("Wait for the current answer, then send the voice message.");
    expect(calls.filter((c) => c.name === "desktop_chat_start_message")).toHaveLength(1);
    s.dispose();
  });
});

describe("a recording sent to a local agent session with the transcription here", () => {
  const recording: RowVoiceMessage = {
    ...voice,
    transcript: "",
    transcription: { status: "pending", sourceVersion: "pending:u9", engine: "apple-speech-v1", attempts: 0 },
  };
  const heard = async () => ({ transcript: "book a table", locale: "en-US" });

  it("keeps the request with its recording, then its transcript, and the agent reads the transcript", async () => {
    const { s, calls } = store();
    await s.load();
    await s.sendVoice(recording, heard);
    const names = calls
      .map((c) => c.name)
      .filter((name) => name.startsWith("desktop_canonical") || name === "desktop_chat_start_message");
    expect(names.slice(-4)).toEqual([
      "desktop_canonical_append_message",
      "desktop_canonical_upsert_message_fast",
      "desktop_chat_start_message",
      "desktop_canonical_update_message_delivery",
    ]);
    const [first, second] = calls
      .filter(
        (c) => c.name === "desktop_canonical_append_message" || c.name === "desktop_canonical_upsert_message_fast",
      )
      .map((c) => c.args!.request as { id: string; content: { voiceMessage: RowVoiceMessage } });
    expect(first.content.voiceMessage.transcript).toBe("");
    expect(second).toMatchObject({
      id: first.id,
      content: { voiceMessage: { transcript: "book a table", transcription: { status: "ready", language: "en-US" } } },
    });
    expect(calls.find((c) => c.name === "desktop_chat_start_message")!.args!.text).toContain("\nbook a table");
    expect(s.getSnapshot().pending.get("s1")?.[0].voiceMessage?.transcript).toBe("book a table");
    s.dispose();
  });

  it.each([
    ["the transcript is not kept", "desktop_canonical_upsert_message_fast", "Unable to save the voice transcript"],
    ["the agent does not start", "desktop_chat_start_message", "Unable to start the agent for this voice message"],
  ])("when %s the message fails with what went wrong", async (_case, failing, shown) => {
    const { s } = store(failing);
    await s.load();
    await expect(s.sendVoice(recording, heard)).rejects.toThrow(shown);
    expect(s.getSnapshot().pending.get("s1")?.[0].statusChips).toEqual(["failed"]);
    s.dispose();
  });
});

describe("a voice message sent into a direct cloud chat", () => {
  it("uploads the recording, names it in the message's voice block, and the chat draws it as a voice row", async () => {
    const { ConversationSources } = await import("../../src/window/conversationSources");
    const sources = new ConversationSources();
    const { DirectChatsSource } = await import("../../src/directChats/directChatsSource");
    const { conversationKey } = await import("../../src/chats/keys");
    const sends: Array<{ text: string; voice: unknown }> = [];
    const source = new DirectChatsSource({
      account: { accountId: "acct_me", displayName: "Me", primaryEmail: null, defaultAgentName: null },
      send: async (_peer, text, sessionId, _attachments, voice) => {
        sends.push({ text, voice });
        return {
          messageId: "m1",
          fromAccountId: "acct_me",
          toAccountId: "acct_bo",
          body: text,
          createdAt: new Date().toISOString(),
          deliveredAt: null,
          readAt: null,
          direction: "outgoing",
          sessionId: sessionId ?? "",
          attachments: [],
          voiceMessage: { type: "voice", ...(voice as object) },
          planCard: null,
          conversationId: "c1",
          conversationSequence: 1,
          clientMessageId: null,
          messageKind: "voice",
          canonicalHistoryLocalMessageId: null,
          version: 1,
          editedAt: null,
          deletedAt: null,
          reactions: [],
        };
      },
    });
    source.setContacts([
      {
        accountId: "acct_bo",
        tamsuId: null,
        displayName: "Bo",
        avatarUrl: null,
        nodeId: null,
        createdAt: null,
        kind: "person",
        cloudAgentId: null,
        supportTicketEnabled: false,
      },
    ]);
    const unregister = sources.register("direct-chats", source);
    const uploads: unknown[] = [];
    const invoke = async <T>(name: string): Promise<T> =>
      (name === "desktop_chat_state"
        ? {
            activeSessionId: "draft:local-chat",
            sessions: [],
            activeSession: { id: "draft:local-chat", draft: true },
            localAgent: { label: "Tamsu" },
          }
        : null) as T;
    const s = new WorkspaceStore({
      sources,
      invoke,
      watchTurn: () => () => {},
      inDesktopShell: true,
      store: null,
      prepareCloudAttachments: async (list) => {
        uploads.push(...list);
        return [
          {
            attachmentId: "att_voice",
            name: "Voice message.m4a",
            kind: "file",
            mimeType: "audio/mp4",
            sizeBytes: 4000,
          },
        ];
      },
    });
    await s.load();
    const chat = conversationKey("acct_bo", "person");
    await s.select(chat);
    await s.sendVoice({ ...voice, mediaId: null, transcript: "", transcription: null });
    expect(uploads).toEqual([
      { kind: "file", name: "Voice message.m4a", localPath: "/v/a.m4a", mimeType: "audio/mp4" },
    ]);
    expect(sends).toEqual([
      {
        text: "Voice message",
        voice: {
          mediaId: "att_voice",
          mimeType: "audio/mp4",
          durationMs: 2000,
          waveformSamples: [0.3, 0.6],
          transcript: "",
          transcription: null,
        },
      },
    ]);
    const row = source.conversations("")[0].messages[0];
    expect(row.voiceMessage).toMatchObject({ mediaId: "att_voice", durationMs: 2000 });
    expect(row).toMatchObject({ cloudMessageId: "m1", cloudConversationId: "c1", cloudMessageVersion: 1 });
    unregister();
    s.dispose();
  });
});
