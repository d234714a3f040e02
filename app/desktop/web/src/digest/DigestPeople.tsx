// The people row of a digest item or event: who the sources are, each a way
// into their messages, and (in the event sheet) the messages themselves.
import type { DigestSource } from "./types";

export function PeopleRow({
  item,
  sources,
  accountId,
  onOpen,
  withMessages = false,
}: {
  item: { sourceIds: string[]; ownerAccountId?: string };
  sources: DigestSource[];
  accountId: string;
  onOpen(ids: string[]): void;
  withMessages?: boolean;
}) {
  const ids = new Set(item.sourceIds);
  const people = new Map<string, { name: string; ids: string[]; agent: boolean; owner?: string }>();
  for (const s of sources.filter((s) => ids.has(s.id))) {
    const key = s.isAgent
      ? `agent:${s.senderAccountId ?? ""}:${s.agentId ?? s.senderName ?? ""}`
      : `human:${s.senderAccountId ?? s.senderName ?? ""}`;
    const person = people.get(key) ?? {
      name: !s.isAgent && s.senderAccountId === accountId ? "You" : s.senderName || "Contact",
      ids: [],
      agent: !!s.isAgent,
      owner: s.isAgent ? (s.senderAccountId === accountId ? "You" : s.agentOwnerName || "Unknown owner") : undefined,
    };
    person.ids.push(s.id);
    people.set(key, person);
  }
  const ownerShown = !item.ownerAccountId || [...people.keys()].some((k) => k === `human:${item.ownerAccountId}`);
  const ownerSource = sources.find((s) => s.senderAccountId === item.ownerAccountId);
  const ownerName =
    item.ownerAccountId === accountId
      ? "You"
      : ownerSource
        ? (ownerSource.isAgent ? ownerSource.agentOwnerName : ownerSource.senderName) || "Contact"
        : "Contact";
  const shown = withMessages ? sources.filter((s) => ids.has(s.id)) : [];
  const nameOf = (s: DigestSource) =>
    !s.isAgent && s.senderAccountId === accountId ? "You" : s.senderName || "Contact";
  return (
    <div className="digest-people">
      {!ownerShown && <span className="digest-person">@{ownerName}</span>}
      {[...people.values()].map((p) => (
        <button
          key={p.ids[0]}
          type="button"
          className="digest-person"
          aria-label={`Messages from ${p.name}${p.agent ? `, owned by ${p.owner}` : ""}`}
          onClick={() => onOpen(p.ids)}
        >
          @{p.name}
          {p.agent && <span className="tamsu-note"> Owner · {p.owner}</span>}
        </button>
      ))}
      {shown.length > 0 && (
        <details open className="digest-source-messages">
          <summary>Source messages · {shown.length}</summary>
          {shown.map((s) => (
            <div key={s.id}>
              <p className="tamsu-note">
                @{nameOf(s)} · {s.sessionTitle}
              </p>
              <p style={{ whiteSpace: "pre-wrap" }}>{s.text}</p>
            </div>
          ))}
        </details>
      )}
    </div>
  );
}
