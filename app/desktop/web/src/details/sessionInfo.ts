// What a chat's Info page says beyond its rows: who takes part (with their
// presence or owner and the way to their contact card), the presence summary,
// and the project the session works in.
import { readConversationKey } from "../chats/keys";
import { participantAccount } from "../people/participantPresence";
import type { ChatConversation } from "../chats/conversation";

export interface SessionProjectFacts {
  name: string;
  root: string;
  sharedContext: string | null;
  backgroundSystem: string | null;
  sharedSources: Array<{ label: string; path?: string | null; detail?: string | null }>;
}

/** What the workspace knows of a session besides its conversation: its context snapshots, its project, and the
 * viewer's own identity ids (whose contact card the participants do not offer). */
export interface SessionFacts {
  contextSnapshots: number;
  project: SessionProjectFacts | null;
  viewerIds: string[];
}

export interface InfoParticipant {
  key: string;
  name: string;
  // "Owner: <name>" for an agent, else the person's presence text; empty when neither is known.
  detail: string;
  // A person other than the viewer whose contact card the page opens.
  accountId: string | null;
}

const isMe = (name: string) => name === "Me" || name === "You";

/** The participants as the Info page lists them; `viewer` holds the viewer's own identity ids. */
export function infoParticipants(
  conversation: ChatConversation,
  viewer: readonly (string | null | undefined)[],
): InfoParticipant[] {
  const own = new Set(
    viewer.filter((id): id is string => Boolean(id)).flatMap((id) => [id, id.replace(/^human:/, "")]),
  );
  const people = conversation.canonicalParticipants;
  if (people?.length) {
    return people.map((p) => {
      const agent = (p.kind ?? (p.id.startsWith("human:") ? "human" : "agent")) !== "human";
      const account = agent ? null : participantAccount(p);
      const self = own.has(p.id) || (account !== null && own.has(account));
      const name = p.name || (self ? "Me" : agent ? "Agent" : "Tamsu user");
      const detail = agent ? (p.ownerName ? `Owner: ${p.ownerName}` : "") : self ? "" : (p.presenceDetail ?? "");
      return { key: p.id, name, detail, accountId: self ? null : account };
    });
  }
  // A chat known only by its names: the desktop's own agent chats, and direct cloud chats named by their key.
  const key = readConversationKey(conversation.id);
  const peer = key?.kind === "person" ? key.peerAccountId : null;
  const ownAgent = conversation.type === "owned-agent" && conversation.desktopRuntimeBacked !== false;
  return conversation.participants.map((name, index) => {
    const person = !isMe(name) && conversation.type === "person";
    const detail = ownAgent && !isMe(name) ? "Owner: You" : person ? (conversation.peerPresence?.detail ?? "") : "";
    return { key: `${index}:${name}`, name, detail, accountId: person && peer && !own.has(peer) ? peer : null };
  });
}

/** "<n> <status>" for every presence other than offline among the participants, joined by " • ". */
export function presenceSummary(conversation: ChatConversation): string {
  const counts = new Map<string, number>();
  const statuses = conversation.canonicalParticipants?.length
    ? conversation.canonicalParticipants.map((p) => p.presence)
    : [conversation.peerPresence?.status];
  for (const status of statuses) if (status && status !== "offline") counts.set(status, (counts.get(status) ?? 0) + 1);
  return [...counts].map(([status, n]) => `${n} ${status}`).join(" • ");
}
