// Which local own-agent sessions and messages go to the cloud, under which
// client ids, and which title wins when two devices disagree.
import { acceptedTargetAgent, normaliseAgentId } from "../envelopes/identity";
import { stableOperationId } from "../shared/stableId";
import type {
  CanonicalIdentity,
  CanonicalMessage,
  CanonicalSession,
  CanonicalState,
  JsonObject,
} from "../transcript/canonical";
import { ledgerKeys, type Ledger } from "./ledger";

const meta = (x: { metadata?: JsonObject | null } | null | undefined): JsonObject =>
  x?.metadata && typeof x.metadata === "object" ? x.metadata : {};
const content = (m: CanonicalMessage): JsonObject =>
  m.content && typeof m.content === "object" && !Array.isArray(m.content) ? (m.content as JsonObject) : {};
const str = (v: unknown) => (typeof v === "string" && v.trim() ? v.trim() : null);

// `localHumanId`: the back end marks the local agent as its owner's rather than with `isOwned`.
export function isMirroredSession(
  s: CanonicalSession,
  identities: CanonicalIdentity[],
  localHumanId?: string | null,
): boolean {
  if (s.id.startsWith("cloud-agent:")) return false;
  const m = meta(s);
  const kindOk =
    s.kind === "self-agent" ||
    (s.kind === "direct-agent" && (m.createdFrom === "chat-create-flow" || m.cloudSelfAgentTarget === true));
  if (!kindOk) return false;
  const primary = identities.find((i) => i.id === s.primaryIdentityId);
  if (meta(primary).isOwned === true) return true;
  return (
    !!localHumanId &&
    primary?.kind === "agent" &&
    primary.source === "local" &&
    primary.ownerIdentityId === localHumanId
  );
}

export function targetAgentOf(
  s: CanonicalSession,
  identities: CanonicalIdentity[],
  activeAgentIdentityId: string | null,
): { id: string; name: string | null } | null {
  const m = meta(s);
  const primary = identities.find((i) => i.id === s.primaryIdentityId);
  const cloudAgentId = str(m.cloudAgentId);
  if (!cloudAgentId && primary?.id === activeAgentIdentityId) return null;
  const owner = str(meta(primary).accountId) ?? str(meta(primary).ownerAccountId);
  const raw = cloudAgentId ?? primary?.agentId ?? str(meta(primary).agentId);
  const id = acceptedTargetAgent(normaliseAgentId(raw, owner), owner);
  return id ? { id, name: str(m.cloudAgentName) ?? primary?.displayName ?? null } : null;
}

export type MirroredState = "sent" | "failed" | "cancelled" | "complete" | null;

export function mirroredState(m: CanonicalMessage): MirroredState {
  const c = content(m);
  const state = String(c.deliveryState ?? m.status ?? "").toLowerCase();
  if (m.senderRole === "user") {
    const queue = String(c.queueState ?? "").toLowerCase();
    if (c.queued === true && (queue === "queued" || queue === "cancelled")) return "sent";
    return ["sent", "delivered", "read", "complete", "completed"].includes(state) ? "sent" : null;
  }
  if (state === "failed" || state === "processing_failed") return "failed";
  if (state === "cancelled" || state === "canceled") return "cancelled";
  if (["complete", "completed", "succeeded", "responded", "read"].includes(state)) return "complete";
  return null;
}

export const fromCloud = (m: CanonicalMessage) =>
  m.sourceTransport === "cloud-self-agent" || m.id.startsWith("msg:cloud:self:");

export function isMirrorable(m: CanonicalMessage, recovering: boolean): boolean {
  if (m.sourceTransport === "canonical-fork-snapshot") return false;
  if (fromCloud(m) && !recovering) return false;
  return mirroredState(m) !== null;
}

export function mirroredText(m: CanonicalMessage): string {
  if (m.contentText) return m.contentText;
  const c = content(m);
  const state = mirroredState(m);
  if (state === "failed") return str(c.error) ?? str(c.detail) ?? "Tamsu could not finish this reply. Try again.";
  if (state === "cancelled") return str(c.message) ?? "Request canceled.";
  return "";
}

export const clientIds = {
  request: (session: string, localId: string) => stableOperationId(`self-agent:${session}:${localId}:request`),
  answer: (session: string, localId: string) => stableOperationId(`self-agent:${session}:${localId}:response`),
  processing: (session: string, localId: string) => `self-agent:${session}:${localId}:processing`,
  execution: (session: string, localId: string, revision: number) =>
    `self-agent:${session}:${localId}:execution:${revision}`,
  heartbeat: (session: string, localId: string, nowMs: number) =>
    `self-agent:${session}:${localId}:processing:${Math.floor(nowMs / 30000)}`,
  queuedCancelled: (session: string, localId: string) => `self-agent:${session}:${localId}:queued-cancelled`,
  agentIdentity: (session: string) => stableOperationId(`self-agent:${session}:agent-identity`),
};

export interface Operation {
  localMessageId: string;
  sessionId: string;
  role: "user" | "agent";
  text: string;
  attachments: unknown[];
  parentLocalMessageId: string | null;
  createdAtMs: number;
  deliveryState: string;
  queued: boolean;
  cancelledWhileQueued: boolean;
  cancelledAtMs: number | null;
}

const order = (a: CanonicalMessage, b: CanonicalMessage) =>
  a.sequenceNum - b.sequenceNum || a.createdAtMs - b.createdAtMs || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

// The uploads a session still needs: requests without a ledger entry (and
// queued or cancelled ones without their notice), and final answers.
export function operationsFor(args: {
  sessionId: string;
  messages: CanonicalMessage[];
  ledger: Ledger;
  cutoffMs: number;
  recovering: boolean;
  remoteClientIds: Set<string>;
}): Operation[] {
  const { sessionId, ledger, recovering } = args;
  const list = args.messages
    .filter(
      (m) => m.sessionId === sessionId && isMirrorable(m, recovering) && (recovering || m.createdAtMs > args.cutoffMs),
    )
    .sort(order);
  const out: Operation[] = [];
  let lastUser: CanonicalMessage | null = null;
  for (const m of list) {
    const c = content(m);
    const attachments = Array.isArray(c.attachments) ? c.attachments : [];
    if (m.senderRole === "user") {
      lastUser = m;
      if (!m.contentText && attachments.length === 0) continue;
      const queued = c.queued === true && String(c.queueState ?? "") === "queued";
      const cancelled = c.queued === true && String(c.queueState ?? "") === "cancelled";
      const needed =
        recovering ||
        !ledger[ledgerKeys.message(m.id)] ||
        (queued && !ledger[ledgerKeys.processing(m.id)]) ||
        (cancelled && !ledger[ledgerKeys.queuedCancelled(m.id)]);
      if (!needed) continue;
      if (args.remoteClientIds.has(clientIds.request(sessionId, m.id)) && !queued && !cancelled) continue;
      out.push({
        localMessageId: m.id,
        sessionId,
        role: "user",
        text: m.contentText,
        attachments,
        parentLocalMessageId: null,
        createdAtMs: m.createdAtMs,
        deliveryState: "sent",
        queued,
        cancelledWhileQueued: cancelled,
        cancelledAtMs: cancelled && typeof c.cancelledAtMs === "number" ? c.cancelledAtMs : null,
      });
      continue;
    }
    const state = mirroredState(m);
    if (!state || state === "sent") continue;
    const parent =
      (m.parentMessageId && list.find((x) => x.id === m.parentMessageId)?.id) ??
      str(c.replyToMessageId) ??
      str(c.requestId) ??
      lastUser?.id ??
      null;
    if (!recovering && ledger[ledgerKeys.message(m.id)]) continue;
    if (parent && args.remoteClientIds.has(clientIds.answer(sessionId, parent))) continue;
    out.push({
      localMessageId: m.id,
      sessionId,
      role: "agent",
      text: mirroredText(m),
      attachments: [],
      parentLocalMessageId: parent,
      createdAtMs: m.createdAtMs,
      deliveryState: state,
      queued: false,
      cancelledWhileQueued: false,
      cancelledAtMs: null,
    });
  }
  return out;
}

// The first pass on a device marks everything already there as not to upload.
export function baselineEntries(
  state: Pick<CanonicalState, "sessions" | "messages" | "identities">,
  nowMs: number,
  localHumanId?: string | null,
): Ledger {
  const out: Ledger = {};
  const mirrored = new Set(
    state.sessions.filter((s) => isMirroredSession(s, state.identities, localHumanId)).map((s) => s.id),
  );
  for (const m of state.messages)
    if (mirrored.has(m.sessionId) && isMirrorable(m, false))
      out[m.id] = { cloudMessageId: null, syncedAtMs: nowMs, skippedLocalBackfill: true };
  return out;
}

export const RECENT_CONVERSATION_MS = 86400000;

export function needsRecovery(args: {
  mirrorable: number;
  conversation: { latest_message_sequence?: number; created_at?: string | null } | null;
  inRecoverySet: boolean;
  nowMs: number;
}): boolean {
  if (args.mirrorable === 0) return false;
  const c = args.conversation;
  if (!c || (c.latest_message_sequence ?? 0) === 0 || args.inRecoverySet) return true;
  const created = Date.parse(c.created_at ?? "");
  return (
    Number.isFinite(created) &&
    args.nowMs - created < RECENT_CONVERSATION_MS &&
    args.mirrorable > (c.latest_message_sequence ?? 0)
  );
}

// Title precedence between devices.
export interface TitleRecord {
  title: string;
  titleSource?: string | null;
  titleRevision?: number | null;
  updatedAtMs?: number | null;
  updatedByAccountId?: string | null;
}

const PLACEHOLDER_TITLE = /^#?\s*(new chat|new session|new fork|untitled session|session|my tamsu)?\s*$/i;
const RANK: Record<string, number> = { manual: 4, imported: 3, external: 3, legacy: 2, auto: 1, placeholder: 0 };

export function titleSource(r: TitleRecord): string {
  const placeholder = PLACEHOLDER_TITLE.test(r.title.trim());
  const source = (r.titleSource ?? "").toLowerCase();
  if (!source) return placeholder ? "placeholder" : "legacy";
  if ((source === "auto" || source === "legacy") && placeholder) return "placeholder";
  return source in RANK ? source : "legacy";
}

// Whether `incoming` replaces `current`.
export function titleWins(incoming: TitleRecord, current: TitleRecord | null): boolean {
  if (!current) return true;
  const si = titleSource(incoming);
  const sc = titleSource(current);
  if (RANK[si] !== RANK[sc]) return RANK[si] > RANK[sc];
  const ri = incoming.titleRevision ?? 1;
  const rc = current.titleRevision ?? 1;
  if (si === "auto") return Math.min(ri, 2) > Math.min(rc, 2);
  if (si === "placeholder") return false;
  const ti = incoming.updatedAtMs ?? 0;
  const tc = current.updatedAtMs ?? 0;
  if (ti !== tc) return ti > tc;
  if (ri !== rc) return ri > rc;
  const ai = incoming.updatedByAccountId ?? "";
  const ac = current.updatedByAccountId ?? "";
  return !!ai && (!ac || ai < ac);
}
