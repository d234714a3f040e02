// The cloud as the one host of the direct chats: the signed-in account as
// its human and the account's own agent as its only agent.
import { PRODUCT_CLOUD_ORIGIN } from "../cloud/origin";
import { defaultAgentId } from "../envelopes/identity";
import type { AgentRuntimeRoute } from "../routes/agentRoutes";
import { agentLabel } from "./requests";

// A name only: nothing connects to it.
export const CLOUD_HOST_ENDPOINT = PRODUCT_CLOUD_ORIGIN;

export interface CloudHostAccount {
  accountId: string;
  displayName: string | null;
  primaryEmail: string | null;
  avatarUrl: string | null;
  defaultAgent: { agentId: string | null; displayName: string | null; avatarUrl: string | null } | null;
}

export interface HostAgent {
  id: string;
  label: string;
  nodeId: string;
  runtime: string;
  isDefault: boolean;
  isActive: boolean;
  registered: boolean;
  defaultModel: string | null;
  defaultAuthProvider: string | null;
  defaultAuthChoice: string | null;
  thinking: string | null;
  fallbackModel: string | null;
  fallbackAuthProvider: string | null;
  fallbackAuthChoice: string | null;
  reachabilityPolicy: string;
  profileImageUrl: string | null;
}

export interface CloudHost {
  id: "cloud";
  registered: true;
  connected: true;
  tokenPresent: true;
  serverUrl: string;
  endpoint: string;
  nodeId: string;
  humanId: string;
  displayName: string;
  ownerName: string;
  discoveryMode: string;
  humanVisibilityPolicy: string;
  contactApprovalPolicy: string;
  profileImageUrl: string | null;
  activeAgentId: string;
  agents: HostAgent[];
  projects: [];
  contactRequests: [];
  lastError: null;
}

const text = (v: unknown) => (typeof v === "string" ? v.trim() || null : null);

// The fields of a signed-in account record the host is made of; null without an account id.
export function hostAccountOf(record: Record<string, unknown> | null | undefined): CloudHostAccount | null {
  const accountId = text(record?.accountId);
  if (!record || !accountId) return null;
  const agent =
    record.defaultAgent && typeof record.defaultAgent === "object"
      ? (record.defaultAgent as Record<string, unknown>)
      : null;
  return {
    accountId,
    displayName: text(record.displayName),
    primaryEmail: text(record.primaryEmail),
    avatarUrl: text(record.avatarUrl),
    defaultAgent: agent
      ? { agentId: text(agent.agentId), displayName: text(agent.displayName), avatarUrl: text(agent.avatarUrl) }
      : null,
  };
}

export function cloudHostRecord(
  account: CloudHostAccount,
  localAgentLabel = "Tamsu",
  route: AgentRuntimeRoute | null = null,
): CloudHost {
  const me = account.accountId;
  const agentId = text(account.defaultAgent?.agentId) ?? defaultAgentId(me);
  const accountName = text(account.displayName) ?? text(account.primaryEmail);
  const label = agentLabel(accountName, localAgentLabel);
  const name = accountName ?? "Cloud user";
  return {
    id: "cloud",
    registered: true,
    connected: true,
    tokenPresent: true,
    serverUrl: CLOUD_HOST_ENDPOINT,
    endpoint: CLOUD_HOST_ENDPOINT,
    nodeId: me,
    humanId: me,
    displayName: name,
    ownerName: name,
    discoveryMode: "contacts",
    humanVisibilityPolicy: "server-approval",
    contactApprovalPolicy: "approval-required",
    profileImageUrl: account.avatarUrl,
    activeAgentId: agentId,
    agents: [
      {
        id: agentId,
        label,
        nodeId: me,
        runtime: "tamsu-desktop",
        isDefault: true,
        isActive: true,
        registered: true,
        defaultModel: route?.model ?? null,
        defaultAuthProvider: route?.authProvider ?? null,
        defaultAuthChoice: route?.authChoice ?? null,
        thinking: route?.thinking ?? null,
        fallbackModel: null,
        fallbackAuthProvider: null,
        fallbackAuthChoice: null,
        reachabilityPolicy: "contacts",
        profileImageUrl: text(account.defaultAgent?.avatarUrl),
      },
    ],
    projects: [],
    contactRequests: [],
    lastError: null,
  };
}
