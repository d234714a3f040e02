// The call a transcript row stands for: a call message's kind
// ("call.started.{id}" / "call.ended.{id}") and its call activity.

export type CallKind = "voice" | "video" | "meeting";

// A transcript entry of a call message ("call.started.{id}" / "call.ended.{id}").
export interface CallEntry {
  callId: string;
  event: "started" | "ended";
  kind: CallKind;
  durationSeconds: number | null;
  direction: "outgoing" | "incoming";
  outcome: "ringing" | "completed" | "canceled" | "missed" | "ended";
}

export function readCallEntry(
  messageKind: string,
  content: unknown,
  textValue: string,
  sentByViewer: boolean,
): CallEntry | null {
  if (!messageKind.startsWith("call.")) return null;
  const m = /^call\.(started|ended)\.(.+)$/.exec(messageKind);
  if (!m) return null;
  const activity = (
    content && typeof content === "object" ? (content as Record<string, unknown>).callActivity : null
  ) as Record<string, unknown> | null;
  const lower = textValue.toLowerCase();
  const activityKind = activity?.kind;
  const kind: CallKind =
    activityKind === "voice" || activityKind === "video" || activityKind === "meeting"
      ? activityKind
      : lower.includes("video chat")
        ? "meeting"
        : lower.includes("video call")
          ? "video"
          : "voice";
  let duration: number | null =
    typeof activity?.durationSeconds === "number" ? Math.floor(activity.durationSeconds as number) : null;
  if (duration === null) {
    const d = /duration\D*?(\d+):(\d{2})(?::(\d{2}))?/i.exec(textValue);
    if (d)
      duration =
        d[3] !== undefined ? Number(d[1]) * 3600 + Number(d[2]) * 60 + Number(d[3]) : Number(d[1]) * 60 + Number(d[2]);
  }
  const direction = sentByViewer ? "outgoing" : "incoming";
  const schema1 = activity?.schema === 1;
  let outcome: CallEntry["outcome"];
  if (m[1] === "started") outcome = "ringing";
  else if (schema1 ? Boolean(activity?.answeredAtMs) || (duration ?? 0) > 0 : (duration ?? 0) > 0)
    outcome = "completed";
  else if (schema1 || duration !== null) outcome = direction === "outgoing" ? "canceled" : "missed";
  else outcome = "ended";
  return { callId: m[2], event: m[1] as "started" | "ended", kind, durationSeconds: duration, direction, outcome };
}
