// Which member's agent a group message addresses: by an explicit target, by
// agent mentions, by a handle in the text, or (for agents) by a delegation
// through the group's mention directory.
import type { GroupMessagePayload, GroupParticipant } from "../envelopes/group";
import { defaultAgentId } from "../envelopes/identity";
import { mentionDrawnAt, type Mention } from "../envelopes/mentions";

export interface AddressedAgent {
  agentId: string;
  ownerAccountId: string;
}

export const normaliseHandle = (s: string) => s.toLowerCase().replace(/[^a-z0-9]/g, "");

type Message = Pick<
  GroupMessagePayload,
  | "text"
  | "mentions"
  | "senderAccountId"
  | "senderKind"
  | "messageAction"
  | "targetCloudAgentId"
  | "targetCloudAgentOwnerAccountId"
  | "agentMentionDepth"
> & { forkSnapshot?: true };
type Member = Pick<GroupParticipant, "accountId" | "displayName"> & { agentName?: string | null };

// A reference to an agent counts only for a participant's default agent or
// one of its cloud agents.
export function validAgentReference(
  agentId: string | null,
  owner: string | null,
  senderAccountId: string,
  members: Member[],
): AddressedAgent | null {
  if (!agentId || !owner || !members.some((m) => m.accountId === owner)) return null;
  const id = agentId.trim();
  if (
    id === defaultAgentId(owner) ||
    id === `cloud-self:${owner}` ||
    (id === "cloud-local-agent" && owner === senderAccountId)
  )
    return { agentId: defaultAgentId(owner), ownerAccountId: owner };
  if (id.startsWith("cloud_agent_")) return { agentId: id, ownerAccountId: owner };
  return null;
}

function mentionAgent(m: Mention, text: string, sender: string, members: Member[]): AddressedAgent | null {
  if (m.sourceHostId && m.sourceHostId !== "cloud") return null;
  let agentId = m.agentId ?? null;
  const target = m.targetIdentityId ?? "";
  if (!agentId && target.startsWith("agent:cloud-agent:")) agentId = target.slice("agent:cloud-agent:".length);
  else if (!agentId && target.startsWith("agent:")) agentId = target.slice("agent:".length);
  if (!agentId) return null;
  let owner: string | null = null;
  if (agentId.startsWith("cloud-agent:")) owner = agentId.slice("cloud-agent:".length);
  else
    owner =
      members.find(
        (p) => defaultAgentId(p.accountId) === agentId || p.accountId === agentId || `cloud:${p.accountId}` === agentId,
      )?.accountId ??
      m.humanId ??
      m.nodeId ??
      null;
  if (m.startUtf16 !== undefined) {
    if (!mentionDrawnAt(text, m)) return null;
  } else if (!textHandles(text).some((h) => normaliseHandle(h) === normaliseHandle(m.label))) {
    return null;
  }
  return validAgentReference(agentId, owner, sender, members);
}

const HANDLE = /(^|\s)@(my[ \t]+tamsu(?=$|[\p{P}\s])|[\p{L}\p{N}._'\u2019-]+)/gu;

export function textHandles(text: string): string[] {
  const out: string[] = [];
  for (const match of text.matchAll(HANDLE)) out.push(match[2]);
  return out;
}

function blankPositioned(text: string, mentions: Mention[]): string | null {
  let out = text;
  for (const m of mentions) {
    if (m.startUtf16 === undefined) continue;
    if (!mentionDrawnAt(text, m)) return null;
    out = out.slice(0, m.startUtf16) + " ".repeat(m.lengthUtf16 ?? 0) + out.slice(m.startUtf16 + (m.lengthUtf16 ?? 0));
  }
  return out;
}

function handleAgent(handle: string, sender: string, members: Member[]): AddressedAgent | "none" | null {
  const n = normaliseHandle(handle);
  if (n === "tamsu" || n === "didizoz" || /^my[ \t]+tamsu$/i.test(handle))
    return { agentId: defaultAgentId(sender), ownerAccountId: sender };
  const matches = members.filter((p) => {
    const d = normaliseHandle(p.displayName);
    if (!d) return false;
    const agent = normaliseHandle(p.agentName ?? "Tamsu");
    return [agent + d, `tamsu${d}`, `${d}tamsu`, `${d}stamsu`].includes(n);
  });
  if (matches.length === 1)
    return { agentId: defaultAgentId(matches[0].accountId), ownerAccountId: matches[0].accountId };
  return matches.length > 1 ? "none" : null;
}

export function groupMessageAddressee(
  message: Message,
  members: Member[],
  directory?: MentionDirectory,
): AddressedAgent | null {
  const sender = message.senderAccountId;
  if (message.senderKind === "agent") return delegationAddressee(message, members, directory);
  if (message.forkSnapshot || message.messageAction?.kind === "forward") return null;
  if (!members.some((m) => m.accountId === sender)) return null;
  const explicitGiven = !!(message.targetCloudAgentId || message.targetCloudAgentOwnerAccountId);
  const explicit = explicitGiven
    ? validAgentReference(message.targetCloudAgentId, message.targetCloudAgentOwnerAccountId, sender, members)
    : null;
  if (explicitGiven && !explicit) return null;
  const agentMentions = message.mentions.filter((m) => m.targetKind === "agent");
  if (agentMentions.length) {
    const found = agentMentions.map((m) => mentionAgent(m, message.text, sender, members));
    if (found.some((f) => f === null)) return null;
    const distinct = new Set(found.map((f) => `${f!.ownerAccountId}\u0000${f!.agentId}`));
    if (distinct.size !== 1) return null;
    const agent = found[0]!;
    if (explicit && (explicit.agentId !== agent.agentId || explicit.ownerAccountId !== agent.ownerAccountId))
      return null;
    return agent;
  }
  if (explicit) return explicit;
  const blanked = blankPositioned(message.text, message.mentions);
  if (blanked === null) return null;
  const agents = new Map<string, AddressedAgent>();
  for (const handle of textHandles(blanked)) {
    const a = handleAgent(handle, sender, members);
    if (a === "none") return null;
    if (a) agents.set(`${a.ownerAccountId}\u0000${a.agentId}`, a);
  }
  return agents.size === 1 ? [...agents.values()][0] : null;
}

// An agent hands a request on only once, to the agent whose directory
// handle it names, and only to the owner it names.
function delegationAddressee(message: Message, members: Member[], directory?: MentionDirectory): AddressedAgent | null {
  if (message.agentMentionDepth !== 1 || !message.targetCloudAgentOwnerAccountId || !directory) return null;
  const owner = message.targetCloudAgentOwnerAccountId;
  const sendingAgent = defaultAgentId(message.senderAccountId);
  for (const handle of textHandles(message.text)) {
    const entry = directory.agents.find((a) => directoryKey(a.handle) === directoryKey(handle));
    if (!entry || entry.agentId === sendingAgent || entry.ownerAccountId !== owner) continue;
    if (
      message.targetCloudAgentId &&
      validAgentReference(message.targetCloudAgentId, owner, message.senderAccountId, members)?.agentId !==
        entry.agentId
    )
      return null;
    return { agentId: entry.agentId, ownerAccountId: owner };
  }
  return null;
}

export interface PersonEntry {
  accountId: string;
  handle: string;
  name: string;
}

export interface AgentEntry {
  accountId: string;
  agentId: string;
  ownerAccountId: string;
  handle: string;
  name: string;
  ownerName: string;
}

export interface MentionDirectory {
  people: PersonEntry[];
  agents: AgentEntry[];
}

const collapse = (s: string) => s.replace(/\s+/g, " ").trim();
// Directory handles compare as lower-case letters and digits of any script.
const directoryKey = (s: string) =>
  s
    .normalize("NFKC")
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]/gu, "");
const letters = (s: string) => s.normalize("NFKC").replace(/[^\p{L}\p{N}]/gu, "");

export function mentionDirectory(participants: Member[]): MentionDirectory {
  const seen = new Set<string>();
  const people: PersonEntry[] = [];
  const agents: AgentEntry[] = [];
  for (const p of participants) {
    if (seen.has(p.accountId)) continue;
    seen.add(p.accountId);
    const name = collapse(p.displayName);
    people.push({ accountId: p.accountId, handle: (letters(name) || "Participant").slice(0, 64), name });
    const agentName = "Tamsu";
    const base = agentName.replace(/^.*?['\u2019]s\s+/i, "");
    agents.push({
      accountId: p.accountId,
      agentId: defaultAgentId(p.accountId),
      ownerAccountId: p.accountId,
      handle: (letters(base) + letters(name)).slice(0, 64),
      name: agentName,
      ownerName: name,
    });
  }
  const unique = <T extends { handle: string }>(list: T[]) => {
    const count = new Map<string, number>();
    for (const e of list) count.set(directoryKey(e.handle), (count.get(directoryKey(e.handle)) ?? 0) + 1);
    return list.filter((e) => count.get(directoryKey(e.handle)) === 1);
  };
  return { people: unique(people), agents: unique(agents) };
}

// The first directory handle of another agent in an answer makes it a
// delegation, unless the request itself was one.
export function delegationFromAnswer(
  answerText: string,
  directory: MentionDirectory,
  respondingAgentId: string,
  requestDepth: number | null,
) {
  const depth = requestDepth ?? 0;
  if (depth !== 0) return null;
  for (const match of answerText.matchAll(/@([\p{L}\p{N}._'\u2019-]+)/gu)) {
    const entry = directory.agents.find(
      (a) => directoryKey(a.handle) === directoryKey(match[1]) && a.agentId !== respondingAgentId,
    );
    if (entry)
      return {
        targetCloudAgentId: entry.agentId,
        targetCloudAgentOwnerAccountId: entry.ownerAccountId,
        targetCloudAgentOwnerName: entry.ownerName,
        agentMentionDepth: depth + 1,
      };
  }
  return null;
}
