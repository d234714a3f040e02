// Direct message envelopes ("tamsu-cloud-message:") and agent cancellations.
import { AGENT_CANCEL_PREFIX, DIRECT_PREFIX, decodeEnvelope, encodeEnvelope, isObj, trimmed, type Obj } from "./codec";
import { acceptedTargetAgent } from "./identity";
import { readMentions, type Mention } from "./mentions";
import { readMessageAction, type MessageAction } from "./records";

export interface RuntimeRoute {
  model: string | null;
  authProvider: string | null;
  authChoice: string | null;
  thinking: string | null;
}

export interface DirectEnvelope {
  schemaVersion: 1;
  kind: "message";
  text: string;
  mentions: Mention[];
  messageAction: MessageAction | null;
  agentRuntimeRoute: RuntimeRoute | null;
  targetCloudAgentId: string | null;
  targetCloudAgentName: string | null;
  targetCloudAgentOwnerAccountId: string | null;
  targetCloudAgentOwnerName: string | null;
  synchronizationOnly: boolean;
}

export const UNDISPLAYABLE = "Unable to display this message.";

export function readRuntimeRoute(value: unknown): RuntimeRoute | null {
  if (!isObj(value)) return null;
  const route = {
    model: trimmed(value.model) ?? trimmed(value.defaultModel),
    authProvider: trimmed(value.authProvider) ?? trimmed(value.defaultAuthProvider),
    authChoice: trimmed(value.authChoice) ?? trimmed(value.defaultAuthChoice),
    thinking: trimmed(value.thinking),
  };
  return route.model || route.thinking ? route : null;
}

export function decodeDirectEnvelope(text: unknown): DirectEnvelope | null {
  const v = decodeEnvelope(DIRECT_PREFIX, text);
  if (v?.schemaVersion !== 1 || v.kind !== "message" || typeof v.text !== "string") return null;
  const owner = trimmed(v.targetCloudAgentOwnerAccountId);
  const target = acceptedTargetAgent(v.targetCloudAgentId, owner);
  return {
    schemaVersion: 1,
    kind: "message",
    text: v.text,
    mentions: readMentions(v.mentions),
    messageAction: readMessageAction(v.messageAction),
    agentRuntimeRoute: readRuntimeRoute(v.agentRuntimeRoute),
    targetCloudAgentId: target,
    targetCloudAgentName: target ? trimmed(v.targetCloudAgentName) : null,
    targetCloudAgentOwnerAccountId: target ? owner : null,
    targetCloudAgentOwnerName: target ? trimmed(v.targetCloudAgentOwnerName) : null,
    synchronizationOnly: v.synchronizationOnly === true,
  };
}

export function encodeDirectEnvelope(
  fields: Partial<Omit<DirectEnvelope, "schemaVersion" | "kind">> & { text: string },
): string {
  const out: Obj = { schemaVersion: 1, kind: "message", text: fields.text };
  if (fields.mentions?.length) out.mentions = fields.mentions;
  if (fields.messageAction) out.messageAction = fields.messageAction;
  if (fields.agentRuntimeRoute) out.agentRuntimeRoute = fields.agentRuntimeRoute;
  for (const key of [
    "targetCloudAgentId",
    "targetCloudAgentName",
    "targetCloudAgentOwnerAccountId",
    "targetCloudAgentOwnerName",
  ] as const) {
    if (fields[key]) out[key] = fields[key];
  }
  if (fields.synchronizationOnly) out.synchronizationOnly = true;
  return encodeEnvelope(DIRECT_PREFIX, out);
}

// A route change as a message; checked before it is sent.
export function displayText(text: string): string {
  if (!text.startsWith(DIRECT_PREFIX)) return text;
  return decodeDirectEnvelope(text)?.text ?? UNDISPLAYABLE;
}

export interface AgentCancel {
  kind: "agent-cancel";
  requestId: string;
}

export function decodeAgentCancel(text: unknown): AgentCancel | null {
  const v = decodeEnvelope(AGENT_CANCEL_PREFIX, text);
  const requestId = v ? trimmed(v.requestId) : null;
  return v && v.kind === "agent-cancel" && requestId ? { kind: "agent-cancel", requestId } : null;
}

export function encodeAgentCancel(requestId: string): string {
  return encodeEnvelope(AGENT_CANCEL_PREFIX, { kind: "agent-cancel", requestId });
}

// Control messages give no preview and are never requests.
export function isControlMessage(text: string): boolean {
  if (decodeAgentCancel(text)) return true;
  const direct = decodeDirectEnvelope(text);
  return !!direct && direct.synchronizationOnly && direct.agentRuntimeRoute !== null;
}
