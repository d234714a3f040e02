// Contacts and contact requests as the cloud sends them, and their list rows.
import { visibleText } from "../shared/visibleText";
import { formatTamsuId } from "./tamsuId";

type Raw = Record<string, unknown>;

export interface Contact {
  accountId: string;
  tamsuId: string | null;
  displayName: string | null;
  avatarUrl: string | null;
  nodeId: string | null;
  createdAt: string | null;
  kind: "person" | "system_agent";
  cloudAgentId: string | null;
  supportTicketEnabled: boolean;
}

export interface Counterpart {
  tamsuId: string | null;
  displayName: string | null;
  avatarUrl: string | null;
}

export interface ContactRequest {
  requestId: string;
  direction: "incoming" | "outgoing";
  fromAccountId: string;
  toAccountId: string;
  counterpart: Counterpart;
  message: string | null;
  createdAt: string | null;
  status: string;
}

const text = (v: unknown): string | null => (typeof v === "string" && v.trim() ? v : null);
const pick = (raw: Raw, ...keys: string[]) => {
  for (const k of keys) {
    const v = text(raw[k]);
    if (v) return v;
  }
  return null;
};

// Another account's name as it is shown: nothing in it reorders or hides what follows.
const shownName = (name: string | null) => (name === null ? null : visibleText(name) || null);

export function readContact(raw: unknown): Contact | null {
  if (!raw || typeof raw !== "object") return null;
  const r = raw as Raw;
  const accountId = pick(r, "accountId", "account_id", "peerAccountId");
  if (!accountId) return null;
  const kind = pick(r, "contactKind", "kind") === "system_agent" ? "system_agent" : "person";
  return {
    accountId,
    tamsuId: pick(r, "tamsuId", "tamsu_id"),
    displayName: shownName(pick(r, "displayName", "display_name")),
    avatarUrl: pick(r, "avatarUrl", "avatar_url"),
    nodeId: pick(r, "nodeId", "node_id"),
    createdAt: pick(r, "createdAt", "created_at"),
    kind,
    cloudAgentId: pick(r, "cloudAgentId", "cloud_agent_id"),
    supportTicketEnabled: r.supportTicketEnabled === true || r.support_ticket_enabled === true,
  };
}

export function readRequest(raw: unknown): ContactRequest | null {
  if (!raw || typeof raw !== "object") return null;
  const r = raw as Raw;
  const requestId = pick(r, "requestId", "id", "request_id");
  const direction = r.direction === "incoming" || r.direction === "outgoing" ? r.direction : null;
  if (!requestId || !direction) return null;
  const c = (r.counterpart && typeof r.counterpart === "object" ? r.counterpart : {}) as Raw;
  return {
    requestId,
    direction,
    fromAccountId: pick(r, "fromAccountId", "from_account_id") ?? "",
    toAccountId: pick(r, "toAccountId", "to_account_id") ?? "",
    counterpart: {
      tamsuId: pick(c, "tamsuId", "tamsu_id"),
      displayName: shownName(pick(c, "displayName", "display_name")),
      avatarUrl: pick(c, "avatarUrl", "avatar_url"),
    },
    message: text(r.message),
    createdAt: pick(r, "createdAt", "created_at"),
    status: pick(r, "status") ?? "pending",
  };
}

export function counterpartAccountId(request: ContactRequest): string {
  return request.direction === "incoming" ? request.fromAccountId : request.toAccountId;
}

export function requestRow(request: ContactRequest): { id: string; title: string; detail: string } {
  const c = request.counterpart;
  const name = c.displayName ?? formatTamsuId(c.tamsuId) ?? "Tamsu user";
  return {
    id: `cloud:${request.requestId}`,
    title: request.direction === "incoming" ? `${name} wants to connect` : `Request sent to ${name}`,
    detail: request.message ?? formatTamsuId(c.tamsuId) ?? "Tamsu ID unavailable",
  };
}

export const isPending = (r: ContactRequest) => r.status === "pending";

export function pendingIncomingCount(requests: readonly ContactRequest[]): number {
  return requests.filter((r) => r.direction === "incoming" && isPending(r)).length;
}
