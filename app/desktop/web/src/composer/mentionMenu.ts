// The composer's "@" menu: references (a file, a local path, a web link, a folder's entries) and the
// conversation's mention targets, filtered by the token under the caret, and what choosing one writes.
import type { ChatConversation } from "../chats/conversation";
import { agentMentionHandle } from "../transcript/messageRead";
import type { MentionToken } from "./mentionToken";
import type { Mention } from "../envelopes/mentions";
import type { SharedAgentSummary } from "../cloudAgents/store";

export interface MentionTarget {
  kind: "all" | "person" | "agent";
  value: string;
  label: string;
  detail: string;
  nodeId?: string;
  runtime?: string;
  host?: string;
  // A cloud agent's owner (its account id).
  ownerAccountId?: string;
}

export interface ReferenceEntry {
  kind: "reference";
  value: string;
  label: string;
  detail: string;
  // Choosing it leaves the menu open on what it wrote (a folder, "~/", a URL being typed).
  keepsOpen: boolean;
  // "Attach file…": the file picker opens.
  pickFile?: true;
  // A file of a listed folder: choosing it also attaches the file.
  attachPath?: string;
}

export type MentionEntry = ReferenceEntry | MentionTarget;

export interface FolderEntry {
  path: string;
  name: string;
  kind?: string;
  isDirectory: boolean;
}

export interface FolderRequest {
  path: string;
  baseRoot: string | null;
  // The folder as typed ("" when the token names no folder before the name) and the name typed after it.
  typed: string;
  rest: string;
}

const WEB = /^https?:\/\//i;
const CODE =
  /\.(?:c|cc|cpp|cs|css|go|h|hpp|html|java|js|jsx|json|kt|mjs|php|py|rb|rs|scss|sh|sql|swift|ts|tsx|vue|ya?ml|toml)$/i;
const DOCUMENT = /\.(?:md|mdx|txt|rtf|pdf|docx?|odt|pages|csv|xlsx?|pptx?|key)$/i;

/** The token's text as typed, without its quotes. */
export function tokenValue(token: MentionToken): string {
  return token.quoted ? token.text.slice(1).replace(/["']$/, "") : token.text;
}

function validWebLink(text: string): boolean {
  try {
    const url = new URL(text);
    return (url.protocol === "http:" || url.protocol === "https:") && url.hostname.length > 0;
  } catch {
    return false;
  }
}

/** The reference entries a token offers; an empty token offers the three ways to add one. */
export function referenceEntries(token: MentionToken, desktop: boolean): ReferenceEntry[] {
  const value = tokenValue(token);
  if (WEB.test(value)) {
    return validWebLink(value)
      ? [{ kind: "reference", value, label: value, detail: "Add this web reference", keepsOpen: false }]
      : [{ kind: "reference", value, label: value, detail: "Continue typing a URL", keepsOpen: true }];
  }
  if (value) return [];
  return [
    ...(desktop
      ? [
          {
            kind: "reference" as const,
            value: "",
            label: "Attach file…",
            detail: "Choose a local file",
            keepsOpen: false,
            pickFile: true as const,
          },
          {
            kind: "reference" as const,
            value: "~/",
            label: "Local path",
            detail: "Browse from your home folder",
            keepsOpen: true,
          },
        ]
      : []),
    { kind: "reference", value: "https://", label: "Web link", detail: "https://example.com/page", keepsOpen: true },
  ];
}

/** The folder a path-like token lists, or null when the token is no path. */
export function folderRequest(token: MentionToken, workingFolder: string | null): FolderRequest | null {
  const value = tokenValue(token);
  if (WEB.test(value) || !/[/\\]/.test(value)) return null;
  const cut = Math.max(value.lastIndexOf("/"), value.lastIndexOf("\\"));
  const typed = value.slice(0, cut + 1);
  let path = value.slice(0, cut);
  if (/^[A-Za-z]:$/.test(path)) path += "\\";
  else if (!path && (typed === "/" || typed === "\\")) path = typed;
  const absolute = /^(?:[/\\]|~|[A-Za-z]:)/.test(typed);
  return { path, baseRoot: absolute ? null : workingFolder, typed, rest: value.slice(cut + 1) };
}

function fileKind(name: string): string {
  if (CODE.test(name)) return "Code file";
  if (DOCUMENT.test(name)) return "Document";
  return "File";
}

/** A listed folder's entries that match the name typed, those starting with it first, at most 6. */
export function folderEntries(request: FolderRequest, entries: readonly FolderEntry[]): ReferenceEntry[] {
  const rest = request.rest.toLowerCase();
  const matching = entries.filter((entry) => entry.name.toLowerCase().includes(rest));
  const starts = matching.filter((entry) => entry.name.toLowerCase().startsWith(rest));
  const ordered = [...starts, ...matching.filter((entry) => !starts.includes(entry))].slice(0, 6);
  return ordered.map((entry) =>
    entry.isDirectory
      ? {
          kind: "reference",
          value: `${request.typed}${entry.name}/`,
          label: `${entry.name}/`,
          detail: "Browse this folder",
          keepsOpen: true,
        }
      : {
          kind: "reference",
          value: `${request.typed}${entry.name}`,
          label: entry.name,
          detail: `${fileKind(entry.name)} · ${request.typed || "Current folder"}`,
          keepsOpen: false,
          attachPath: entry.path,
        },
  );
}

const ORDER: Record<MentionEntry["kind"], number> = { reference: 0, all: 1, person: 2, agent: 3 };
const collapse = (text: string) => text.replace(/\s+/g, " ").toLowerCase();

/** The menu for the token: references first, then "All", people, agents; null when it closes. */
export function mentionMenuEntries(
  token: MentionToken,
  references: readonly ReferenceEntry[],
  targets: readonly MentionTarget[],
): MentionEntry[] | null {
  const query = token.query;
  // A finished mention (the token and a space) closes the menu.
  if (
    / $/.test(token.text) &&
    targets.some((t) => collapse(t.value) === query.trimEnd() || collapse(t.label) === query.trimEnd())
  )
    return null;
  const matched = targets.filter(
    (t) =>
      collapse([t.label, t.detail, t.nodeId ?? "", t.runtime ?? ""].join(" ")).includes(query) ||
      collapse(t.value).includes(query),
  );
  const seen = new Set<string>();
  const out: MentionEntry[] = [];
  for (const entry of [...references, ...matched].sort((a, b) => ORDER[a.kind] - ORDER[b.kind])) {
    const key =
      entry.kind === "reference"
        ? `reference\0${entry.label}\0${entry.value}`
        : `${entry.kind}\0${entry.host ?? ""}\0${entry.nodeId ?? ""}\0${entry.value}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(entry);
  }
  return out.length ? out : null;
}

/** The draft with the token replaced by the choice, and where the caret goes. */
export function applyMentionChoice(
  draft: string,
  token: MentionToken,
  entry: MentionEntry,
): { draft: string; caret: number } {
  const after = draft.slice(token.end);
  const spaced = (text: string) => (/^\s/.test(after) ? text : `${text} `);
  let written: string;
  let caret: number;
  if (entry.kind !== "reference") {
    written = spaced(`@${entry.value}`);
    caret = token.start + written.length;
  } else if (entry.keepsOpen) {
    if (token.quoted || /\s/.test(entry.value)) {
      written = `@"${entry.value}"`;
      caret = token.start + written.length - 1;
    } else {
      written = `@${entry.value}`;
      caret = token.start + written.length;
    }
  } else {
    // "Attach file…" leaves nothing behind: the picked file joins the attachments.
    written = entry.pickFile ? "" : spaced(entry.value);
    caret = token.start + written.length;
  }
  return { draft: draft.slice(0, token.start) + written + after, caret };
}

const letters = (value: string) => value.normalize("NFKC").replace(/[^\p{L}\p{N}]/gu, "");

/** The own agent's mention handle in a conversation: its name and its owner's (the viewer's) name. */
export function ownAgentHandle(conversation: ChatConversation, viewerId: string, agentName: string): string {
  const owner = conversation.canonicalParticipants?.find((p) => p.id === viewerId)?.name ?? "";
  return agentMentionHandle(agentName, owner);
}

/** The account ids of a conversation's humans, the viewer's among them. */
export function conversationHumans(conversation: ChatConversation): string[] {
  return (conversation.canonicalParticipants ?? [])
    .filter((p) => p.id.startsWith("human:"))
    .map((p) => p.humanId || p.id.slice("human:".length));
}

/** Who can be mentioned in a conversation: nobody in an agent chat; in a shared chat the viewer's own agent and
 * the cloud agents its humans share; in a group also everyone ("All") and each other person. */
export function conversationMentionTargets(
  conversation: ChatConversation,
  viewerId: string,
  agentName: string,
  sharedAgents: readonly SharedAgentSummary[] = [],
): MentionTarget[] {
  if (conversation.type !== "person" && conversation.type !== "group") return [];
  const targets: MentionTarget[] = [];
  if (conversation.type === "group")
    targets.push({ kind: "all", value: "all", label: "All", detail: "All people in this group" });
  targets.push({
    kind: "agent",
    value: ownAgentHandle(conversation, viewerId, agentName),
    label: agentName || "Tamsu",
    detail: "Owner · You",
    runtime: "tamsu-local",
  });
  const humans = new Set(conversationHumans(conversation));
  const viewer = viewerId.replace(/^human:/, "");
  for (const agent of sharedAgents) {
    if (!humans.has(agent.ownerAccountId)) continue;
    const ownerName =
      conversation.canonicalParticipants?.find(
        (p) => (p.humanId || p.id.replace(/^human:/, "")) === agent.ownerAccountId,
      )?.name || agent.ownerDisplayName;
    const detail = `Owner · ${agent.ownerAccountId === viewer ? "You" : ownerName || "Member"}`;
    targets.push({
      kind: "agent",
      value: agentMentionHandle(agent.name, ownerName),
      label: agent.name,
      detail,
      nodeId: agent.agentId,
      host: "cloud",
      runtime: "tamsu-cloud-agent",
      ownerAccountId: agent.ownerAccountId,
    });
  }
  if (conversation.type === "group") {
    for (const p of conversation.canonicalParticipants ?? []) {
      if (p.id === viewerId || !p.id.startsWith("human:")) continue;
      const name = p.name?.trim() || "Participant";
      targets.push({
        kind: "person",
        value: (letters(name) || "Participant").slice(0, 64),
        label: name,
        detail: "Person",
        nodeId: p.id,
      });
    }
  }
  return targets;
}

const BEFORE = /[\p{L}\p{N}._%+-]/u;
const AFTER = /[\p{L}\p{N}._'-]/u;

/** The cloud agents the text still names by the handle the menu wrote for them, as positioned mentions. */
export function agentMentionsIn(text: string, targets: readonly MentionTarget[]): Mention[] {
  const out: Mention[] = [];
  for (const target of targets) {
    if (target.runtime !== "tamsu-cloud-agent" || !target.nodeId || !target.ownerAccountId) continue;
    const written = `@${target.value}`;
    for (let at = text.indexOf(written); at >= 0; at = text.indexOf(written, at + 1)) {
      const before = at > 0 ? text[at - 1] : "";
      const after = text[at + written.length] ?? "";
      if ((before && BEFORE.test(before)) || (after && AFTER.test(after))) continue;
      out.push({
        label: target.label,
        targetKind: "agent",
        targetIdentityId: `agent:cloud-agent:${target.nodeId}`,
        agentId: target.nodeId,
        humanId: target.ownerAccountId,
        sourceHostId: "cloud",
        startUtf16: at,
        lengthUtf16: written.length,
        displayText: written,
        displayLabel: target.label,
      });
    }
  }
  return out;
}
