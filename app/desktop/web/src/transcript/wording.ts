// Fixed wording of the transcript: delivery chips, failure texts of agents, placeholder titles, normalised texts.

export type ChipGlyph = "double-check" | "check" | "clock" | "spinner" | "error";

export interface DeliveryChip {
  glyph: ChipGlyph;
  label: string;
  pulsing?: boolean;
}

/** The chip of a row's first delivery word. */
export function deliveryChip(chips: string[] | undefined): DeliveryChip | null {
  const word = (chips?.[0] ?? "").toLowerCase();
  switch (word) {
    case "read":
    case "responded":
      return { glyph: "double-check", label: "Read" };
    case "delivered":
      return { glyph: "check", label: "Delivered" };
    case "sent":
      return { glyph: "check", label: "Sent" };
    case "sending":
    case "pending_send":
      return { glyph: "clock", label: "Sending", pulsing: true };
    case "processing":
    case "awaiting reply":
    case "handed_off_direct":
    case "handed_off_mailbox":
      return { glyph: "spinner", label: "Processing" };
    case "failed":
    case "processing_failed":
      return { glyph: "error", label: "Sending failed" };
    case "partial":
      return { glyph: "error", label: "Partially delivered" };
    default:
      return null;
  }
}

export const NO_PROVIDER_TEXT = "No provider configured yet.";

const NO_PROVIDER_PATTERNS = [
  /\bno \S+ credentials are available\b/i,
  /missing_provider_auth/i,
  /provider-auth snapshot/i,
  /no provider configured/i,
  /no usable provider credential/i,
  /no saved accounts or keys/i,
  /unknown model:/i,
  /add openai_api_key/i,
  /add anthropic_api_key/i,
  /lm studio local endpoint is not reachable/i,
  /ollama local endpoint is not reachable/i,
];

export function isNoProviderText(text: string | null | undefined): boolean {
  return Boolean(text) && NO_PROVIDER_PATTERNS.some((pattern) => pattern.test(text as string));
}

/** The sentence a cloud fallback failure shows. */
export function cloudFallbackText(code: string | null | undefined, message: string | null | undefined): string {
  const c = (code ?? "").toLowerCase();
  const m = (message ?? "").toLowerCase();
  if (c === "missing_provider_auth" || m.includes("provider-auth snapshot")) {
    return "Provider auth is not synced for Cloud fallback yet. Open this device once to sync provider access.";
  }
  if (c === "owner_online") return "The owner device is online, so Tamsu will answer from the device.";
  if (c === "model_provider_error") return "The provider failed while Tamsu was replying. Try again in a moment.";
  if (
    c === "policy_denied" ||
    ["owner-local", "localhost", "private-network", "private network"].some((word) => m.includes(word))
  ) {
    return "Tamsu Cloud can't access that local/private resource while the device is offline.";
  }
  if (c.includes("sandbox") || m.includes("sandbox"))
    return "Tamsu Cloud couldn't finish this reply in the sandbox. Try again.";
  return message?.trim() || "Tamsu could not finish this reply. Try again.";
}

const PLACEHOLDER_TITLES = new Set(["", "session", "untitled session", "new session", "new chat", "new fork"]);

export function isPlaceholderTitle(title: string | null | undefined): boolean {
  return PLACEHOLDER_TITLES.has((title ?? "").trim().replace(/^# /, "").trim().toLowerCase());
}

export function collapse(text: string): string {
  return text.replace(/\s+/g, " ").trim();
}

export function normalisedText(text: string): string {
  return collapse(text).toLowerCase();
}

/** For echo matching: a leading "@word" goes too. */
export function normalisedRequestText(text: string): string {
  return normalisedText(text.replace(/^\s*@\S+\s*/, ""));
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export function isUuid(text: string): boolean {
  return UUID.test(text.trim());
}

// The 1,440 clock labels, made once: a transcript labels thousands of rows.
// Same for every window: a memo of the clock labels.
let clockLabels: string[] | null = null;

export function timeLabel(ms: number): string {
  const date = new Date(ms);
  const hours = date.getHours();
  const minutes = date.getMinutes();
  if (!(hours >= 0 && minutes >= 0)) return `${hours}:${minutes}`;
  if (!clockLabels) {
    clockLabels = new Array<string>(24 * 60);
    for (let h = 0; h < 24; h += 1) {
      for (let m = 0; m < 60; m += 1) clockLabels[h * 60 + m] = `${h < 10 ? "0" : ""}${h}:${m < 10 ? "0" : ""}${m}`;
    }
  }
  return clockLabels[hours * 60 + minutes];
}

/** Row and list time labels: the clock today, "Yesterday", "dd/mm" this year, else "dd/mm/yyyy". */
export function dayTimeLabel(ms: number | null | undefined, nowMs: number): string {
  if (typeof ms !== "number" || !Number.isFinite(ms)) return "--:--";
  const date = new Date(ms);
  const now = new Date(nowMs);
  const sameDay = (a: Date, b: Date) =>
    a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  if (sameDay(date, now)) return timeLabel(ms);
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(date, yesterday)) return "Yesterday";
  const dd = String(date.getDate()).padStart(2, "0");
  const mm = String(date.getMonth() + 1).padStart(2, "0");
  return date.getFullYear() === now.getFullYear() ? `${dd}/${mm}` : `${dd}/${mm}/${date.getFullYear()}`;
}

const PLACEHOLDER_ROWS =
  /^(?:Draft session|Session ready|Select a local session|Opening (?:my|your) local chat history)/;

/** A transcript that only stands in for one not read yet: one system row that says so. */
export function isPlaceholderTranscript(rows: readonly { role: string; text: string }[]): boolean {
  return rows.length === 1 && rows[0].role === "system" && PLACEHOLDER_ROWS.test(rows[0].text);
}

/** The row a compression of the session left: its summary stands in for the older history. */
export function isCompressedHistory(row: { role: string; detail?: string }): boolean {
  return row.role === "system" && (row.detail ?? "").startsWith("Conversation compressed");
}
