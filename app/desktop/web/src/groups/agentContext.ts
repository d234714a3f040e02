// What a turn answering a group request is told: the thread so far, who it
// is and who asks, and which handles it may mention. Also the runtime
// session of the answer, its recipients and the cancelled-row wording.
import type { GroupEnvelope, GroupMessagePayload } from "../envelopes/group";
import { voiceForAgent } from "../envelopes/records";
import { fnv1a32 } from "../shared/stableId";
import type { MentionDirectory } from "./addressing";

export const contextHash = (text: string) => fnv1a32(text).toString(36);

export interface ContextMessage {
  id: string;
  author: string;
  role: "system" | "resource" | "user" | "assistant";
  text: string;
  createdAtMs: number;
}

export function runtimeSessionId(accountId: string, groupId: string, targetAgentId: string | null): string | null {
  if (!accountId || !groupId) return null;
  const base = `cloud-agent:${accountId}:${groupId}`;
  return targetAgentId?.startsWith("cloud_agent_") ? `${base}:${targetAgentId}` : base;
}

// Those an answer goes to; only members of the group's conversation when its members are known.
export function answerRecipients(
  accountId: string,
  wire: { fromAccountId: string; toAccountId: string },
  envelope: GroupEnvelope,
  members: Set<string> | null = null,
): string[] {
  const all = [
    wire.fromAccountId,
    wire.toAccountId,
    envelope.createdByAccountId,
    envelope.actor.accountId,
    envelope.message?.senderAccountId ?? "",
    ...envelope.participants.map((p) => p.accountId),
  ];
  return [...new Set(all.filter((a) => a && a !== accountId && (!members || members.has(a))))].sort();
}

const PLACEHOLDER = /^(queued|processing|requesting)(\.{0,3}|\u2026)$/i;

export function threadContext(
  request: GroupMessagePayload,
  thread: Array<GroupMessagePayload & { participantName?: string | null }>,
): ContextMessage[] {
  const out: ContextMessage[] = [];
  for (const m of thread) {
    if (m.id === request.id || m.createdAtMs > request.createdAtMs || m.messageAction?.kind === "forward") continue;
    if (m.deliveryState === "processing" || PLACEHOLDER.test(m.text.trim())) continue;
    const text = m.voiceMessage ? voiceForAgent(m.voiceMessage) : m.text.trim();
    if (!text) continue;
    out.push({
      id: m.id,
      author: m.senderDisplayName ?? m.participantName ?? "Cloud participant",
      role: m.senderKind === "agent" ? "assistant" : "user",
      text: text.slice(0, 800),
      createdAtMs: m.createdAtMs,
    });
  }
  return out.slice(-8);
}

export interface Requester {
  accountId: string;
  kind: "agent" | "human";
  name: string | null;
  defaultAgentIsResponder: boolean;
}

export function personaContext(
  groupId: string,
  agentName: string | null,
  requester: Requester,
  depth: number | null,
  atMs: number,
): ContextMessage {
  const lines = [`You are ${agentName || "Tamsu"}, the currently responding agent in this Tamsu group conversation.`];
  if (requester.kind === "agent") lines.push("This request came from another agent. Do not delegate to another agent.");
  else if (requester.defaultAgentIsResponder)
    lines.push(
      'The human requester owns you. In this request, "my Tamsu" means you. Perform the request directly and never mention or delegate to your own public handle.',
    );
  else
    lines.push(
      'The current human requester does not own you. In this request, "my Tamsu" means the requester\'s default Tamsu, not you.',
    );
  lines.push(
    (depth ?? 0) === 0
      ? "You may delegate once only to a different agent through an exact handle supplied in the group mention directory."
      : "Do not delegate to another agent in this response.",
  );
  const author = JSON.stringify({
    accountId: requester.accountId,
    kind: requester.kind,
    name: requester.name || "Group participant",
  });
  const text = `${lines.join("\n")}\nCurrent request author: ${author}. Interpret I/me/my as this author; the group creator is not necessarily the requester.`;
  return {
    id: `cloud-group-persona:${groupId}:${contextHash(text)}`,
    author: "Group agent identity",
    role: "system",
    text,
    createdAtMs: atMs,
  };
}

export function mentionDirectoryContext(
  groupId: string,
  directory: MentionDirectory,
  respondingAgentId: string,
  requester: Requester,
  depth: number | null,
  atMs: number,
): ContextMessage | null {
  const others = directory.agents.filter((a) => a.agentId !== respondingAgentId);
  if (directory.people.length === 0 && others.length === 0) return null;
  const lines = ["Group @mention permissions: use only the exact handles listed below; never invent a handle."];
  if (requester.kind === "agent") {
    const entry = directory.agents.find((a) => a.ownerAccountId === requester.accountId);
    if (entry) lines.push(`Current requester: @${entry.handle} (${entry.name}; owner: ${entry.ownerName}).`);
  } else {
    const person = directory.people.find((p) => p.accountId === requester.accountId);
    if (person) {
      let line = `Current requester: @${person.handle} (${person.name}).`;
      const own = directory.agents.find((a) => a.ownerAccountId === requester.accountId);
      if (own && own.agentId !== respondingAgentId) line += ` In this request, "my Tamsu" means @${own.handle}.`;
      lines.push(line);
    }
  }
  if (directory.people.length)
    lines.push(`People: ${directory.people.map((p) => `@${p.handle} (${p.name})`).join(", ")}`);
  const mayDelegate = (depth ?? 0) === 0;
  if (mayDelegate && others.length) {
    lines.push(`Agents: ${others.map((a) => `@${a.handle} (${a.name}; owner: ${a.ownerName})`).join(", ")}`);
    lines.push(
      "To ask another participant's Tamsu to act, include exactly one permitted agent handle followed by the request in your final response.",
    );
  } else if (mayDelegate) {
    lines.push("No other unambiguous participant Tamsu handle is available in this group.");
  } else {
    lines.push("This request already came from another agent. You may mention people, but do not ask another agent.");
  }
  const text = lines.join("\n");
  return {
    id: `cloud-group-mention-permissions:${groupId}:${contextHash(text)}`,
    author: "Group mention directory",
    role: "resource",
    text,
    createdAtMs: atMs,
  };
}

export type CancellerRole = "sender" | "agent owner" | "participant" | null;

export const cancelledRowText = (role: CancellerRole) => (role ? `Request canceled by ${role}.` : "Request stopped.");

export const INTERRUPTED_REPLY = "This reply was interrupted before it completed. Try again.";
export const REQUEST_MAX_AGE_MS = 600000;
