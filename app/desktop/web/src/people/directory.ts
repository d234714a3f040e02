// Contacts as directory entries of the contacts page: named, deduplicated,
// filtered and grouped with letter dividers.
import type { Contact } from "./contactRecords";
import { formatTamsuId } from "./tamsuId";

export interface DirectoryEntry {
  id: string;
  accountId: string;
  name: string;
  subtitle: string;
  group: "agents" | "users";
  support: boolean;
  deletable: boolean;
  contact: Contact;
}

export function directoryEntry(c: Contact): DirectoryEntry {
  const support = c.kind === "system_agent";
  return {
    id: c.nodeId ? `cloud-contact:${c.nodeId}` : `cloud:${c.accountId}`,
    accountId: c.accountId,
    name: c.displayName ?? (support ? "Tamsu agent" : "Tamsu user"),
    subtitle: support ? "Official Tamsu agent" : (formatTamsuId(c.tamsuId) ?? "Tamsu account"),
    group: support ? "agents" : "users",
    support,
    deletable: !support,
    contact: c,
  };
}

/** The viewer's own card on the contacts page, from the signed-in account's record. */
export function ownCard(account: { displayName?: unknown; primaryEmail?: unknown; tamsuId?: unknown } | null): {
  name: string;
  subtitle: string;
  detail: string;
} {
  const text = (value: unknown) => (typeof value === "string" && value.trim() ? value.trim() : null);
  const email = text(account?.primaryEmail);
  const id = formatTamsuId(text(account?.tamsuId));
  return {
    name: text(account?.displayName) ?? email ?? id ?? "Tamsu user",
    subtitle: email ?? id ?? "Tamsu account",
    detail: id ? `Signed in to Tamsu as ${id}.` : "Signed in to Tamsu.",
  };
}

export function directory(contacts: readonly Contact[]): DirectoryEntry[] {
  const seen = new Set<string>();
  const out: DirectoryEntry[] = [];
  for (const c of contacts) {
    const key = c.kind === "system_agent" ? `agent:${c.cloudAgentId ?? c.accountId}` : `human:${c.accountId}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(directoryEntry(c));
  }
  return out;
}

export function filterDirectory(entries: readonly DirectoryEntry[], query: string): DirectoryEntry[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...entries];
  return entries.filter((e) => [e.name, e.subtitle, e.id, e.accountId].some((t) => t.toLowerCase().includes(q)));
}

export const letterOf = (name: string) => {
  const first = name.trim().charAt(0).toUpperCase();
  return first >= "A" && first <= "Z" ? first : "#";
};

/** Entries in name order with a divider letter before each new letter. */
export function withDividers(entries: readonly DirectoryEntry[]): Array<{ letter: string; entries: DirectoryEntry[] }> {
  const sorted = [...entries].sort((a, b) => a.name.localeCompare(b.name));
  const out: Array<{ letter: string; entries: DirectoryEntry[] }> = [];
  for (const e of sorted) {
    const letter = letterOf(e.name);
    const last = out.at(-1);
    if (last?.letter === letter) last.entries.push(e);
    else out.push({ letter, entries: [e] });
  }
  return out;
}
