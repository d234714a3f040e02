// Identity texts and the values that travel with them.
import { trimmed } from "./codec";

export const humanIdentity = (accountId: string) => `human:${accountId}`;
export const groupIdentity = (groupId: string) => (groupId.startsWith("group:") ? groupId : `group:${groupId}`);
export const defaultAgentId = (accountId: string) => `cloud-agent:${accountId}`;
export const agentIdentity = (agentId: string) => `agent:cloud-agent:${agentId}`;
export const DEFAULT_AGENT_NAME = "Tamsu";

export function isAccountId(value: unknown): value is string {
  return typeof value === "string" && value.startsWith("acct_");
}

// An agent id read against its owner: empty, "cloud-local-agent" and
// "cloud-self:" + owner stand for the owner's default agent.
export function normaliseAgentId(agentId: unknown, ownerAccountId: string | null): string | null {
  const id = typeof agentId === "string" ? agentId.trim() : "";
  if (ownerAccountId && (id === "" || id === "cloud-local-agent" || id === `cloud-self:${ownerAccountId}`)) {
    return defaultAgentId(ownerAccountId);
  }
  return id || null;
}

export function acceptedTargetAgent(agentId: unknown, ownerAccountId: unknown): string | null {
  const owner = isAccountId(ownerAccountId) ? ownerAccountId : null;
  const id = normaliseAgentId(agentId, owner);
  return id && (id.startsWith("cloud_agent_") || id.startsWith("cloud-agent:")) ? id : null;
}

// "@" + nine digits, not beginning with 0; spaces and hyphens allowed between.
export function publicAccountNumber(value: unknown): string | null {
  if (typeof value !== "string") return null;
  let text = value.trim();
  if (text.startsWith("@")) text = text.slice(1);
  if (!/^[0-9\s-]*$/.test(text)) return null;
  const digits = text.replace(/[^0-9]/g, "");
  return digits.length === 9 && !digits.startsWith("0") ? `@${digits}` : null;
}

const IMAGE_DATA_URL = /^data:image\/(png|jpeg|webp);base64,[A-Za-z0-9+/=]+$/i;

export function avatarReference(value: unknown, dataUrlLimit = 4096): string | null {
  const text = trimmed(value);
  if (!text) return null;
  if (text.startsWith("tamsu-avatar://") || /^https?:\/\//i.test(text)) return text.length <= 4096 ? text : null;
  if (IMAGE_DATA_URL.test(text)) return text.length <= dataUrlLimit ? text : null;
  return null;
}
