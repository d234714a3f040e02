// The cloud message records kept by the browser cache: only records of the
// account itself, with the fields that survive a reload.
import { readAttachment, readVoiceMessage } from "../envelopes/records";

export type CachedMessage = Record<string, unknown> & {
  messageId: string;
  fromAccountId: string;
  toAccountId: string;
  body: string;
  createdAt: string;
  direction: "outgoing" | "incoming";
};

export type MessagesByPeer = Record<string, CachedMessage[]>;

const text = (v: unknown) => (typeof v === "string" && v.trim() ? v : null);
const SAFE_PREVIEW = /^(https?:\/\/|data:image\/(png|jpeg|webp|gif);base64,)/i;

function cachedAttachment(value: unknown, sticker: boolean): Record<string, unknown> | null {
  const a = readAttachment(value);
  if (!a) return null;
  const v = value as Record<string, unknown>;
  const out: Record<string, unknown> = { attachmentId: a.attachmentId, name: a.name, kind: a.kind };
  if (a.kind === "image" && (sticker || a.subtype === "sticker")) out.subtype = "sticker";
  if (a.mimeType) out.mimeType = a.mimeType;
  if (typeof v.sizeBytes === "number" && Number.isFinite(v.sizeBytes) && v.sizeBytes >= 0) out.sizeBytes = v.sizeBytes;
  if (a.widthPixels) {
    out.widthPixels = a.widthPixels;
    out.heightPixels = a.heightPixels;
  }
  if (a.livePhoto) out.livePhoto = a.livePhoto;
  if (text(v.previewAttachmentId)) out.previewAttachmentId = v.previewAttachmentId;
  if (typeof v.previewUrl === "string" && SAFE_PREVIEW.test(v.previewUrl)) out.previewUrl = v.previewUrl;
  return out;
}

export function cachedMessage(accountId: string, value: unknown): CachedMessage | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  const messageId = text(v.messageId);
  const from = text(v.fromAccountId);
  const to = text(v.toAccountId);
  const createdAt = text(v.createdAt);
  if (!messageId || !from || !to || !createdAt || (from !== accountId && to !== accountId)) return null;
  const out: CachedMessage = {
    messageId,
    fromAccountId: from,
    toAccountId: to,
    body: typeof v.body === "string" ? v.body : "",
    createdAt,
    deliveredAt: typeof v.deliveredAt === "string" ? v.deliveredAt : null,
    readAt: typeof v.readAt === "string" ? v.readAt : null,
    direction: from === accountId ? "outgoing" : "incoming",
  };
  if (Array.isArray(v.readByAccountIds)) out.readByAccountIds = v.readByAccountIds.filter((x) => typeof x === "string");
  for (const key of [
    "sessionId",
    "conversationId",
    "clientMessageId",
    "messageKind",
    "canonicalHistoryLocalMessageId",
  ]) {
    if (typeof v[key] === "string") out[key] = v[key];
  }
  for (const key of ["conversationSequence", "version"]) {
    const n = v[key];
    if (typeof n === "number" && Number.isSafeInteger(n) && n > 0) out[key] = n;
  }
  if (v.voiceMessage && typeof v.voiceMessage === "object") {
    const voice = readVoiceMessage(v.voiceMessage);
    if (voice) out.voiceMessage = voice;
  }
  if (v.planCard && typeof v.planCard === "object" && !Array.isArray(v.planCard)) out.planCard = v.planCard;
  if (Array.isArray(v.attachments)) {
    const sticker = v.messageKind === "sticker";
    out.attachments = v.attachments.map((a) => cachedAttachment(a, sticker)).filter((a) => a !== null);
  }
  if (Array.isArray(v.reactions)) {
    out.reactions = v.reactions.filter(
      (r) =>
        r &&
        typeof r === "object" &&
        typeof (r as { value?: unknown }).value === "string" &&
        Array.isArray((r as { accountIds?: unknown }).accountIds),
    );
  }
  return out;
}

export function cachedMessages(accountId: string, list: unknown): CachedMessage[] {
  return Array.isArray(list)
    ? list.map((m) => cachedMessage(accountId, m)).filter((m): m is CachedMessage => m !== null)
    : [];
}

// A map from peer to messages, trimmed peers, invalid records dropped.
export function cachedByPeer(accountId: string, value: unknown): MessagesByPeer {
  const out: MessagesByPeer = {};
  if (!value || typeof value !== "object" || Array.isArray(value)) return out;
  for (const [rawPeer, list] of Object.entries(value as Record<string, unknown>)) {
    const peer = rawPeer.trim();
    if (!peer) continue;
    const messages = cachedMessages(accountId, list);
    if (messages.length) out[peer] = [...(out[peer] ?? []), ...messages];
  }
  return out;
}
