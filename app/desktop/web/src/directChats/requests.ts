// Which agent a message of a direct conversation addresses, and how long a
// request to the user's agent waits for its answer.
import { decodeAgentCancel, decodeDirectEnvelope, isControlMessage } from "../envelopes/direct";
import { decodeAgentResponse } from "../envelopes/agentResponse";
import { GROUP_PREFIX } from "../envelopes/codec";
import { defaultAgentId } from "../envelopes/identity";
import type { LocalMessage } from "../sync/wire";

export const normalised = (s: string) => s.toLowerCase().replace(/[^a-z0-9]/g, "");

const HANDLE = /@([\p{L}\p{N}._'-]+)/gu;
export const handlesOf = (text: string) => [...text.matchAll(HANDLE)].map((m) => m[1]);

// The default agent of a person shows its own name unless that is empty or
// "tamsu"/"my tamsu": then the owner's name followed by "'s Tamsu".
export function agentLabel(ownerName: string | null | undefined, agentName: string | null | undefined): string {
  const name = (agentName ?? "").trim();
  if (name && !/^(my\s+)?tamsu$/i.test(name)) return name;
  const owner = (ownerName ?? "").trim();
  return owner ? `${owner}'s Tamsu` : "Tamsu";
}

export interface UserNames {
  accountId: string;
  displayName: string | null;
  emailLocalPart: string | null;
  agentName: string | null;
}

export function userAgentHandles(u: UserNames, firstPerson: boolean): Set<string> {
  const out = new Set<string>();
  const n = normalised(u.agentName ?? "");
  if (n && (firstPerson || (n !== "tamsu" && n !== "didizoz"))) out.add(n);
  for (const base of [u.displayName, u.emailLocalPart]) {
    const b = normalised(base ?? "");
    if (!b) continue;
    out.add(`${b}tamsu`);
    out.add(`${b}stamsu`);
    if (firstPerson) {
      out.add(`my${b}tamsu`);
      out.add(`my${b}stamsu`);
    }
  }
  if (firstPerson) {
    out.add("tamsu");
    out.add("didizoz");
  }
  return out;
}

export const addressesOwnAgent = (text: string) =>
  handlesOf(text).some((h) => {
    const n = normalised(h);
    return n === "tamsu" || n === "didizoz" || n.startsWith("my");
  });

export function addressesNamedAgent(text: string, name: string): boolean {
  const base = normalised(name.replace(/(?:'s)?\s*tamsu\s*$/i, ""));
  if (!base) return false;
  return handlesOf(text).some((h) => {
    const n = normalised(h);
    return n === `${base}tamsu` || n === `${base}stamsu`;
  });
}

export interface Addressed {
  accountId: string;
  agentId: string;
  agentName: string;
}

export interface DirectContext {
  user: UserNames;
  peerAccountId: string;
  contactName: string;
  contactAgentName: string;
  ownConversation: boolean;
  systemContact: boolean;
  // The contact as a reader of the user's messages: only a contact with a name is one.
  reader?: { name: string; seed: string; picture: string | null } | null;
}

export function isMarker(m: LocalMessage): boolean {
  const env = decodeDirectEnvelope(m.body);
  return !!env && !env.text.trim() && !m.voiceMessage && !!env.targetCloudAgentId;
}

export function isSkippedForRequests(m: LocalMessage): boolean {
  if (m.body.startsWith(GROUP_PREFIX) || decodeAgentResponse(m.body) || decodeAgentCancel(m.body)) return true;
  const env = decodeDirectEnvelope(m.body);
  // A model change of the session is a record for every device, never a request.
  return m.messageKind === "agent-model-change" || env?.messageAction?.kind === "forward" || isMarker(m);
}

// The first rule that fits decides whose agent the message addresses.
export function directAddressee(m: LocalMessage, ctx: DirectContext): Addressed | null {
  if (isSkippedForRequests(m)) return null;
  const env = decodeDirectEnvelope(m.body);
  const text = env?.text ?? m.body;
  const user = ctx.user.accountId;
  if (env?.targetCloudAgentId && env.targetCloudAgentOwnerAccountId) {
    const owner = env.targetCloudAgentOwnerAccountId;
    const name =
      env.targetCloudAgentName ??
      (owner === user ? agentLabel(ctx.user.displayName, ctx.user.agentName) : ctx.contactAgentName);
    return { accountId: owner, agentId: env.targetCloudAgentId, agentName: name };
  }
  if (ctx.ownConversation && !ctx.systemContact && m.fromAccountId === user && m.toAccountId === user) {
    const otherEnvelope = m.body.startsWith("tamsu-cloud-") && !env;
    if (
      (text.trim() || m.voiceMessage) &&
      !isControlMessage(m.body) &&
      !m.messageKind.startsWith("canonical-history-") &&
      !otherEnvelope
    ) {
      return {
        accountId: user,
        agentId: defaultAgentId(user),
        agentName: agentLabel(ctx.user.displayName, ctx.user.agentName),
      };
    }
  }
  if (addressesOwnAgent(text)) {
    const sender = m.fromAccountId;
    return sender === user
      ? {
          accountId: user,
          agentId: defaultAgentId(user),
          agentName: agentLabel(ctx.user.displayName, ctx.user.agentName),
        }
      : { accountId: sender, agentId: defaultAgentId(sender), agentName: ctx.contactAgentName };
  }
  if (addressesNamedAgent(text, ctx.contactAgentName) || addressesNamedAgent(text, ctx.contactName)) {
    return {
      accountId: ctx.peerAccountId,
      agentId: defaultAgentId(ctx.peerAccountId),
      agentName: ctx.contactAgentName,
    };
  }
  const own = userAgentHandles(ctx.user, false);
  if (handlesOf(text).some((h) => own.has(normalised(h)))) {
    return {
      accountId: user,
      agentId: defaultAgentId(user),
      agentName: agentLabel(ctx.user.displayName, ctx.user.agentName),
    };
  }
  return null;
}

// Everything of a chat's context that an addressee (or a row of the chat) reads, once per context object.
// Same for every window: a memo of each context object, which is never changed.
const contextKeys = new WeakMap<DirectContext, string>();

export function contextKey(ctx: DirectContext): string {
  let key = contextKeys.get(ctx);
  if (key === undefined) {
    key = [
      ctx.user.accountId,
      ctx.user.displayName,
      ctx.user.emailLocalPart,
      ctx.user.agentName,
      ctx.peerAccountId,
      ctx.contactName,
      ctx.contactAgentName,
      ctx.ownConversation,
      ctx.systemContact,
      ctx.reader?.name,
      ctx.reader?.seed,
      ctx.reader?.picture,
    ].join("\u0000");
    contextKeys.set(ctx, key);
  }
  return key;
}

// Same for every window: a memo of each message record under a context key.
const addressees = new WeakMap<LocalMessage, { under: string; addressed: Addressed | null }>();

/**
 * `directAddressee`, kept per message object for the context it was last read under: the chat's record keeps an
 * unchanged message as the same object, so the chat read again on each change reads each message's handles once.
 */
export function addresseeOf(m: LocalMessage, ctx: DirectContext): Addressed | null {
  const under = contextKey(ctx);
  const known = addressees.get(m);
  if (known && known.under === under) return known.addressed;
  const addressed = directAddressee(m, ctx);
  addressees.set(m, { under, addressed });
  return addressed;
}

export const REQUEST_WAIT_MS = 600000;

// Whether a request to the user's agent still waits for its answer.
export function awaitingUserAgent(args: {
  request: LocalMessage;
  answeredOrCancelled: boolean;
  localTurn: { completed: boolean } | null;
  ctx: DirectContext;
  nowMs: number;
}): boolean {
  if (args.answeredOrCancelled) return false;
  if (args.localTurn) return !args.localTurn.completed;
  const text = decodeDirectEnvelope(args.request.body)?.text ?? args.request.body;
  const byUser = args.request.fromAccountId === args.ctx.user.accountId;
  if (addressesOwnAgent(text)) return true;
  if (byUser && handlesOf(text).some((h) => userAgentHandles(args.ctx.user, true).has(normalised(h)))) return true;
  const created = Date.parse(args.request.createdAt);
  return Number.isFinite(created) && args.nowMs - created < REQUEST_WAIT_MS;
}
