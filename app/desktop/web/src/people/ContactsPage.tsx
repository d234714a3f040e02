// The contacts page: incoming and sent requests, the add form, the
// searchable, grouped contact list and the selected contact's details.
import { useEffect, useRef, useState } from "react";
import { cloudSessionStore } from "../cloud/sessionStore";
import { AddContactForm } from "./AddContactForm";
import { isPending, requestRow, type ContactRequest } from "./contactRecords";
import type { ContactsSnapshot } from "./contactsStore";
import { directory, filterDirectory, ownCard, withDividers, type DirectoryEntry } from "./directory";
import { presenceText } from "./presence";
import { shortDateTime } from "./groupRules";
import { useStore } from "../shared/store";
import { useWindowState } from "../window/windowState";
import { useCurrentAccount } from "../window/currentAccount";
import "./people.css";
import { useEscapeLayer } from "../shared/escape";

// The review of one incoming request: who asks, when and what they wrote, with the answers.
function RequestReview({
  request,
  busy,
  onAct,
  onClose,
}: {
  request: ContactRequest;
  busy: string | null;
  onAct: (verb: "accept" | "reject") => void;
  onClose: () => void;
}) {
  const row = requestRow(request);
  const box = useRef<HTMLDivElement>(null);
  useEscapeLayer(onClose);
  useEffect(() => box.current?.focus(), []);
  const acting =
    busy === `accept:${request.requestId}` ? "accept" : busy === `reject:${request.requestId}` ? "reject" : null;
  return (
    <div
      ref={box}
      role="dialog"
      aria-modal="true"
      aria-label="Request review"
      tabIndex={-1}
      className="tamsu-request-review"
    >
      <h3>{row.title}</h3>
      <p>{shortDateTime(request.createdAt) ?? "recently"}</p>
      <p>{row.detail}</p>
      <p role="status">
        {acting === "accept" ? "Accepting and sending greeting…" : acting === "reject" ? "Rejecting request…" : ""}
      </p>
      <button type="button" disabled={!!busy} onClick={() => onAct("accept")}>
        {acting === "accept" ? "Accepting…" : "Accept"}
      </button>
      <button type="button" disabled={!!busy} onClick={() => onAct("reject")}>
        {acting === "reject" ? "Rejecting…" : "Reject"}
      </button>
      <button type="button" onClick={onClose}>
        Close review
      </button>
    </div>
  );
}

const EMPTY: ContactsSnapshot = { contacts: [], requests: [], loading: false, error: null, initialLoadSettled: false };

function useAccountId(): string | null {
  const [accountId, setAccountId] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void cloudSessionStore.load().then(
      (s) => live && setAccountId(s?.accountId ?? null),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  return accountId;
}

const NO_CONTACTS = "No contacts yet. Add someone by their Tamsu ID, or accept a request they sent you.";
const CHOOSE_CONTACT = "Choose a contact to see their details.";

export function ContactsPage({ onMessage }: { onMessage?: (entry: DirectoryEntry) => void }) {
  const accountId = useAccountId();
  const { people } = useWindowState();
  const me = ownCard(useCurrentAccount().state?.account ?? null);
  const stores = accountId ? people.of(accountId) : null;
  const store = stores?.contacts ?? null;
  const snapshot = useStore(store) ?? EMPTY;
  useStore(stores?.presence);
  const [adding, setAdding] = useState(false);
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const [reviewing, setReviewing] = useState<string | null>(null);

  const incoming = snapshot.requests.filter((r) => r.direction === "incoming" && isPending(r));
  const sent = snapshot.requests.filter((r) => r.direction === "outgoing" && isPending(r));
  const entries = filterDirectory(directory(snapshot.contacts), query);
  const chosen = entries.find((e) => e.id === selected) ?? null;
  // The review closes by itself once its request is answered (here or elsewhere).
  const reviewed = incoming.find((r) => r.requestId === reviewing) ?? null;
  const now = new Date();

  const act = async (request: ContactRequest, verb: "accept" | "reject") => {
    if (!store || busy) return;
    setBusy(`${verb}:${request.requestId}`);
    setError(null);
    try {
      if (verb === "accept") await store.acceptRequest(request.requestId);
      else await store.rejectRequest(request.requestId);
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : `Unable to ${verb} contact request`);
    } finally {
      setBusy(null);
    }
  };

  const remove = async (entry: DirectoryEntry) => {
    if (!store || busy) return;
    setBusy(entry.id);
    setError(null);
    try {
      await store.removeContact(entry.accountId);
      setSelected(null);
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : "Unable to delete contact.");
    } finally {
      setBusy(null);
    }
  };

  const online = (e: DirectoryEntry) => e.support || stores?.presence.get(e.accountId)?.status === "online";
  const groups: Array<{ id: "agents" | "users"; label: string }> = [
    { id: "agents", label: "Tamsu" },
    { id: "users", label: "Other users" },
  ];

  return (
    <div className="tamsu-contacts-page">
      <header>
        <h2>Contacts</h2>
        <button type="button" onClick={() => setAdding(!adding)}>
          Add
        </button>
      </header>
      <section className="tamsu-own-card" aria-label="My card">
        <strong>{me.name}</strong> <span>{me.subtitle}</span>
        <p>{me.detail}</p>
      </section>
      {adding && <AddContactForm store={store} ownAccountId={accountId} page />}
      {error && <p role="alert">{error}</p>}
      {snapshot.error && <p role="alert">{snapshot.error}</p>}
      {incoming.length > 0 && (
        <section aria-label="Incoming contact requests">
          <h3>
            New requests <span>{incoming.length}</span>
          </h3>
          <p>
            Review {incoming.length} pending {incoming.length === 1 ? "request" : "requests"}.
          </p>
          {incoming.map((r) => {
            const row = requestRow(r);
            return (
              <div key={row.id} className="tamsu-request-row">
                <strong>{row.title}</strong>
                <span>{row.detail}</span>
                <button type="button" onClick={() => setReviewing(r.requestId)}>
                  Review
                </button>
                <button type="button" disabled={!!busy} onClick={() => void act(r, "accept")}>
                  {busy === `accept:${r.requestId}` ? "Accepting…" : "Accept"}
                </button>
                <button type="button" disabled={!!busy} onClick={() => void act(r, "reject")}>
                  {busy === `reject:${r.requestId}` ? "Rejecting…" : "Reject"}
                </button>
              </div>
            );
          })}
        </section>
      )}
      {reviewed && (
        <RequestReview
          request={reviewed}
          busy={busy}
          onAct={(verb) => void act(reviewed, verb)}
          onClose={() => setReviewing(null)}
        />
      )}
      {sent.length > 0 && (
        <section aria-label="Sent contact invites">
          <h3>Sent invites</h3>
          <p>{sent.length} awaiting approval</p>
          {sent.map((r) => (
            <div key={r.requestId} className="tamsu-request-row">
              <strong>{r.counterpart.displayName ?? "Tamsu user"}</strong>
              <span>Awaiting approval · {shortDateTime(r.createdAt) ?? "recently"}</span>
            </div>
          ))}
        </section>
      )}
      <div className="tamsu-contacts-body">
        <div className="tamsu-contacts-list">
          <input
            aria-label="Search contacts"
            placeholder="Search contacts"
            value={query}
            onChange={(e) => setQuery(e.target.value)}
          />
          {entries.length === 0 && query.trim() && <p>No contacts match this search.</p>}
          {entries.length === 0 && !query.trim() && snapshot.initialLoadSettled && (
            <p className="tamsu-note">{NO_CONTACTS}</p>
          )}
          {groups.map((g) => {
            const members = entries.filter((e) => e.group === g.id);
            if (members.length === 0) return null;
            const closed = collapsed.has(g.id);
            return (
              <section key={g.id} aria-label={g.label}>
                <button
                  type="button"
                  aria-expanded={!closed}
                  onClick={() => {
                    const next = new Set(collapsed);
                    if (closed) next.delete(g.id);
                    else next.add(g.id);
                    setCollapsed(next);
                  }}
                >
                  {g.label} <span>{members.length}</span>
                </button>
                {!closed &&
                  withDividers(members).map((block) => (
                    <div key={block.letter}>
                      <div className="tamsu-letter" role="separator">
                        {block.letter}
                      </div>
                      {block.entries.map((e) => (
                        <button
                          key={e.id}
                          type="button"
                          className="tamsu-contact-row"
                          aria-pressed={selected === e.id}
                          onClick={() => setSelected(e.id)}
                        >
                          <strong>{e.name}</strong> <span>{e.subtitle}</span>
                        </button>
                      ))}
                    </div>
                  ))}
              </section>
            );
          })}
        </div>
        {chosen ? (
          <section className="tamsu-contact-details" aria-label={`${chosen.name} contact details`}>
            <span
              className={`tamsu-presence ${online(chosen) ? "online" : "offline"}`}
              aria-label={`${chosen.name} is ${online(chosen) ? "online" : "offline"}`}
            />
            <h3>{chosen.name}</h3>
            <p>{chosen.support ? "online" : presenceText(stores?.presence.get(chosen.accountId), now, true)}</p>
            <p>
              {chosen.support ? "Agent" : "Person"} • {chosen.subtitle}
            </p>
            <div className="tamsu-contact-actions">
              <button type="button" className="tamsu-primary" onClick={() => onMessage?.(chosen)}>
                Message
              </button>
              {chosen.deletable && (
                <button
                  type="button"
                  className="tamsu-destructive"
                  disabled={!!busy}
                  onClick={() => void remove(chosen)}
                >
                  {busy === chosen.id ? "Deleting…" : "Delete contact"}
                </button>
              )}
            </div>
            {chosen.deletable && (
              <p className="tamsu-note">
                Deleting removes both contact directions. They will need approval before messages can reach you again.
              </p>
            )}
          </section>
        ) : (
          entries.length > 0 && <p className="tamsu-contact-details tamsu-note">{CHOOSE_CONTACT}</p>
        )}
      </div>
    </div>
  );
}
