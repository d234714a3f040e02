// Turn snapshots as the back end reports them, and the texts shown for a
// turn that could not run or did not answer.
import type { TurnView } from "../transcript/types";
import { backgroundSessions } from "../activity/taskProjection";

export interface TurnTool {
  id: string;
  name: string;
  status: string;
  isError?: boolean;
  [key: string]: unknown;
}

export interface TurnSnapshot {
  id: string;
  sessionId?: string;
  prompt?: string;
  status?: string;
  message?: string | null;
  assistantText?: string;
  thinkingText?: string;
  tools?: TurnTool[];
  completed: boolean;
  succeeded?: boolean;
  startedAtMs?: number | null;
  completedAtMs?: number | null;
  error?: string | null;
  // The stored entry of a finished turn's answer, when the back end names it.
  transcriptEntryId?: string | null;
  replyToMessageId?: string | null;
  messageAction?: unknown;
  transcriptRefreshRequired?: boolean;
}

/** The background sessions a finished turn started, as an answer carries them (at most 4). */
export function publishedBackgroundSessions(turn: TurnSnapshot): Array<Record<string, string>> {
  return backgroundSessions(turnViewOf(turn))
    .slice(0, 4)
    .map((s) => ({ sessionId: s.sessionId, title: s.title, status: s.status }));
}

/** A snapshot as the transcript's turn view. */
export function turnViewOf(snapshot: TurnSnapshot): TurnView {
  return {
    id: snapshot.id,
    sessionId: snapshot.sessionId ?? "",
    prompt: snapshot.prompt ?? "",
    status: snapshot.status ?? (snapshot.completed ? "complete" : "running"),
    message: snapshot.message ?? "",
    assistantText: snapshot.assistantText ?? "",
    thinkingText: snapshot.thinkingText ?? "",
    tools: (snapshot.tools ?? []).map((tool) => ({
      ...tool,
      status: tool.status ?? "done",
      arguments: tool.arguments ?? "",
    })) as TurnView["tools"],
    completed: snapshot.completed,
    succeeded: Boolean(snapshot.succeeded),
    startedAtMs: snapshot.startedAtMs ?? null,
    completedAtMs: snapshot.completedAtMs ?? null,
    error: snapshot.error ?? null,
    transcriptEntryId: snapshot.transcriptEntryId ?? null,
    replyToMessageId: snapshot.replyToMessageId ?? null,
    transcriptRefreshRequired: snapshot.transcriptRefreshRequired,
  };
}

export const NO_PROVIDER = "No provider configured yet.";
export const GENERIC_FAILURE = "Tamsu could not finish this reply. Try again.";

const NO_PROVIDER_MARKS = [
  "missing_provider_auth",
  "provider-auth snapshot",
  "no provider configured",
  "no usable provider credential",
  "no saved accounts or keys",
  "unknown model:",
  "add openai_api_key",
  "add anthropic_api_key",
  "lm studio local endpoint is not reachable",
  "ollama local endpoint is not reachable",
];

export function saysNoProvider(text: string | null | undefined): boolean {
  const t = (text ?? "").toLowerCase();
  if (!t) return false;
  if (NO_PROVIDER_MARKS.some((m) => t.includes(m))) return true;
  return /\bno\b.*\bcredentials are available\b/.test(t);
}

function failureText(error: unknown): string {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  if (saysNoProvider(message)) return NO_PROVIDER;
  return message || GENERIC_FAILURE;
}

export function localFailureSnapshot(
  requestId: string,
  sessionId: string,
  prompt: string,
  error: unknown,
  now = Date.now(),
): TurnSnapshot {
  const text = failureText(error);
  return {
    id: `cloud-agent-local-failure:${requestId}`,
    sessionId,
    prompt,
    status: "failed",
    message: text,
    error: text,
    assistantText: "",
    thinkingText: "",
    tools: [],
    completed: true,
    succeeded: false,
    startedAtMs: now,
    completedAtMs: now,
    transcriptRefreshRequired: false,
  };
}

export type FinalState = "complete" | "cancelled" | "failed";

// The answer a finished turn publishes; `fromPeer` is a request from a
// contact or a group (own-agent requests show the local failure text).
export function finalAnswer(turn: TurnSnapshot, fromPeer: boolean): { text: string; deliveryState: FinalState } {
  const text = (turn.assistantText ?? "").trim();
  if (turn.succeeded && text) return { text, deliveryState: "complete" };
  if (turn.status === "cancelled") return { text: "Request stopped.", deliveryState: "cancelled" };
  const failure = turn.error || turn.message || "";
  if (saysNoProvider(failure)) return { text: NO_PROVIDER, deliveryState: "failed" };
  if (fromPeer)
    return { text: failure ? `Failed: ${failure}` : "Cloud agent returned no text response", deliveryState: "failed" };
  return { text: failureText(failure || null), deliveryState: "failed" };
}

const STATUS_RANK: Record<string, number> = { queued: 0, processing: 1, complete: 2, failed: 2, cancelled: 2 };
const FINAL = new Set(["complete", "failed", "cancelled"]);

// The status of an agent-turn message: its own when final, else its
// content's delivery state when final, else that state, else its own.
export function agentTurnStatus(message: { status?: string | null; content?: unknown }): string | null {
  const own = message.status ?? null;
  if (own && FINAL.has(own)) return own;
  const content =
    message.content && typeof message.content === "object" && !Array.isArray(message.content)
      ? (message.content as Record<string, unknown>)
      : {};
  const delivery = typeof content.deliveryState === "string" && content.deliveryState ? content.deliveryState : null;
  return delivery ?? own;
}

// Whether an agent-turn message of status `current` takes the update `next`.
export function acceptsStatus(current: string | null | undefined, next: string | null | undefined): boolean {
  if (!current) return true;
  if (!next) return false;
  if (FINAL.has(current)) return next === current || (current === "failed" && next === "complete");
  return (STATUS_RANK[next] ?? -1) >= (STATUS_RANK[current] ?? -1);
}
