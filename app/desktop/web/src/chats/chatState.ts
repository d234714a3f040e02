// The desktop chat state as the back end sends it, and the conversations made from it.
import { runtimeRows, type RuntimeEntry } from "../transcript/runtimeRows";
import { dayTimeLabel } from "../transcript/wording";
import type { TranscriptRow } from "../transcript/types";
import { DRAFT_LOCAL_CHAT, directnessLabel, type ChatConversation } from "./conversation";

/** A command of the composer's slash menu, as the back end lists it. */
export interface SlashCommand {
  value: string;
  label: string;
  detail?: string;
}

/** How full a session's context window is, as the back end reports it. */
export interface ContextWindowStatus {
  contextWindow: number;
  usedTokens: number | null;
  usedPercent: number | null;
  autoCompaction: boolean;
  compactionThresholdPercent?: number | null;
}

export interface DesktopSessionSummary {
  id: string;
  title: string;
  subtitle?: string;
  updatedAtLabel?: string;
  updatedAtMs: number;
  messageCount: number;
  draft?: boolean;
  backgroundStatus?: string | null;
  forkedFromSessionId?: string | null;
  forkedFromMessageId?: string | null;
}

export interface DesktopSessionDetail {
  id: string;
  cwd?: string;
  title: string;
  subtitle?: string;
  provider?: string;
  providerLabel?: string;
  model?: string;
  modelLabel?: string;
  thinking?: string;
  thinkingLabel?: string;
  draft?: boolean;
  messageCount?: number;
  updatedAtMs?: number;
  cacheMonitorText?: string | null;
  contextWindowStatus?: ContextWindowStatus | null;
  messages?: RuntimeEntry[];
  forkedFromSessionId?: string | null;
}

export interface DesktopChatState {
  cwd?: string;
  activeSessionId: string;
  sessions: DesktopSessionSummary[];
  projects?: unknown[];
  activeSession?: DesktopSessionDetail | null;
  localAgent?: { label?: string; defaultProvider?: string; defaultModel?: string } | null;
  modelOptions?: Array<{ value: string; label: string; detail?: string }>;
  slashCommands?: SlashCommand[];
  // By provider: why its model list could not be read (no network, a refused key), in a sentence for the user.
  modelListFailures?: Record<string, string>;
}

export function agentLabelOf(state: DesktopChatState | null): string {
  return state?.localAgent?.label?.trim() || "Tamsu";
}

/** The cloud agent a session's metadata names (a chat with one of the account's cloud agents), else null. */
export function cloudAgentNameOf(metadata: Readonly<Record<string, unknown>> | null | undefined): string | null {
  const named = metadata?.cloudAgentName;
  return (typeof named === "string" && named.trim()) || null;
}

/** Desktop agent sessions as conversations; the active one carries its loaded transcript. */
export function desktopConversations(
  state: DesktopChatState,
  transcripts: Map<string, TranscriptRow[]>,
  unread: Map<string, number>,
  openId: string,
  nowMs: number,
): ChatConversation[] {
  const agent = agentLabelOf(state);
  const sessions = [...state.sessions];
  const active = state.activeSession;
  if (
    active?.id &&
    !active.draft &&
    active.id !== DRAFT_LOCAL_CHAT &&
    !sessions.some((session) => session.id === active.id)
  ) {
    sessions.unshift({
      id: active.id,
      title: active.title,
      updatedAtMs: active.updatedAtMs ?? nowMs,
      messageCount: active.messageCount ?? 0,
    });
  }
  return sessions.map((session) => {
    const loaded = transcripts.get(session.id);
    const messages: TranscriptRow[] = loaded ?? [
      { role: "system", sender: agent, text: session.draft ? "Draft session" : "Session ready", time: "" },
    ];
    return {
      id: session.id,
      canonicalSessionId: session.id,
      name: session.title,
      subtitle: session.subtitle,
      type: "owned-agent",
      directness: session.draft ? "Draft" : directnessLabel(session.id, "owned-agent"),
      participants: ["Me", agent],
      messages,
      unread: session.id === openId ? 0 : (unread.get(session.id) ?? 0),
      desktopRuntimeBacked: true,
      desktopRuntimeTranscriptLoaded: Boolean(loaded),
      forkedFromSessionId: session.forkedFromSessionId ?? undefined,
      forkedFromMessageId: session.forkedFromMessageId ?? undefined,
      updatedAtMs: session.updatedAtMs,
      updatedAtLabel: dayTimeLabel(session.updatedAtMs, nowMs),
    };
  });
}

export function transcriptOf(detail: DesktopSessionDetail, agentName: string): TranscriptRow[] {
  return runtimeRows(detail.id, detail.messages ?? [], agentName);
}

/** The unsaved local chat: "New session" once the user asked for one, else the empty "Chats" selection. */
export function draftConversation(agentName: string, nowMs: number, opened = false): ChatConversation {
  return {
    id: DRAFT_LOCAL_CHAT,
    name: opened ? "New session" : "Chats",
    ...(opened ? { openedDraft: true } : {}),
    type: "owned-agent",
    directness: "Draft",
    participants: ["Me", agentName],
    messages: [],
    unread: 0,
    desktopRuntimeBacked: true,
    updatedAtMs: nowMs,
    updatedAtLabel: "Draft",
  };
}

/** What Chats shows for a conversation asked for by id that is not listed yet: its kind's placeholder with one
 * row saying it opens, or null when the id names no conversation that is on its way. */
export function openingConversation(id: string, nowMs: number): ChatConversation | null {
  const cloud = /^cloud:conversation:[^:]+:(person|agent)(?::|$)/.exec(id)?.[1];
  const [name, text, type]: [string, string, ChatConversation["type"]] | [null, null, null] =
    cloud === "agent"
      ? ["Opening agent chat…", "Opening agent chat…", "external-agent"]
      : cloud === "person"
        ? ["New contact chat", "Opening chat with this contact…", "person"]
        : /^session:group[:-]/.test(id)
          ? ["Opening group chat…", "Opening group chat…", "group"]
          : id.startsWith("session:")
            ? ["Opening Cloud chat…", "Opening Cloud chat…", "owned-agent"]
            : [null, null, null];
  if (!name) return null;
  return {
    id,
    name,
    type,
    directness: "",
    participants: [],
    messages: [{ id: `${id}#opening`, role: "system", sender: "", text, time: "" }],
    unread: 0,
    updatedAtMs: nowMs,
    updatedAtLabel: "",
  };
}
