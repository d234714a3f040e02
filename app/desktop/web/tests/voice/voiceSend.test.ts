import { describe, expect, it } from "vitest";
import type { RowVoiceMessage, TurnView } from "../../src/transcript/types";
import type { DesktopChatState } from "../../src/workspace/chatState";
import { WorkspaceStore } from "../../src/workspace/workspaceStore";

const voice: RowVoiceMessage = { mediaId: "pending:u9", localPath: "/v/a.m4a", mimeType: "audio/mp4", durationMs: 2000, waveformSamples: [0.3, 0.6], transcript: "book a table", transcription: { status: "ready", sourceVersion: "pending:u9", engine: "apple-speech-v1", attempts: 1, language: "en-US" } };

function store() {
  const calls: Array<{ name: string; args?: Record<string, unknown> }> = [];
  let active = "draft:local-chat";
  const sessions: DesktopChatState["sessions"] = [];
  const state = (): DesktopChatState => ({ activeSessionId: active, sessions: [...sessions], activeSession: active.startsWith("draft:") ? { id: active, title: "New chat", draft: true } : { id: active, title: "s", messages: [] }, localAgent: { label: "Tamsu" } });
  const invoke = async <T,>(name: string, args?: Record<string, unknown>): Promise<T> => {
    calls.push({ name, args });
    if (name === "desktop_chat_state") return state() as T;
    if (name === "desktop_chat_new_session" || name === "desktop_chat_rename_session") {
      if (!sessions.length) sessions.push({ id: "s1", title: "New session", updatedAtMs: 1, messageCount: 0 });
      active = "s1";
      return state() as T;
    }
    if (name === "desktop_chat_start_message") return { id: "turn-1", sessionId: "s1", prompt: "", status: "preparing", message: "", assistantText: "", thinkingText: "", tools: [], completed: false, succeeded: false } as TurnView as T;
    return undefined as T;
  };
  let n = 0;
  const s = new WorkspaceStore({ invoke, watchTurn: () => () => {}, inDesktopShell: true, humanIdentityId: "human:me", uuid: () => `u${(n += 1)}`, now: () => 1000, store: null });
  return { s, calls };
}

describe("a voice message sent to a local agent session", () => {
  it("is saved as a voice request with its recording and transcript, and the agent reads the transcript", async () => {
    const { s, calls } = store();
    await s.load();
    await s.sendVoice(voice);
    const saved = calls.find((c) => c.name === "desktop_canonical_append_message")!.args!.request as Record<string, unknown>;
    expect(saved).toMatchObject({ messageKind: "voice", contentText: "Voice message", content: { voiceMessage: voice } });
    const started = calls.find((c) => c.name === "desktop_chat_start_message")!.args!;
    expect(started.text).toBe("[Voice transcript; audio was not provided. Tone, speaker identity, and background sounds are unknown.]\nbook a table");
    expect(s.getSnapshot().pending.get("s1")?.[0]).toMatchObject({ text: "Voice message", voiceMessage: voice });
    // While that answer runs, a second recording waits instead of being queued as bare text.
    await expect(s.sendVoice(voice)).rejects.toThrow("Wait for the current answer, then send the voice message.");
    expect(calls.filter((c) => c.name === "desktop_chat_start_message")).toHaveLength(1);
    s.dispose();
  });
});
