// The contact card: a person's presence, Tamsu ID, "Message", "Add contact"
// and the content shared with them, opened beside the name that was clicked.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { ChatConversation } from "../chats/conversation";
import type { ContactCardRequest } from "../window/windowNotices";
import { useWindowState } from "../window/windowState";
import { personChatKey } from "./chatStarts";
import { isCloudAccount, type PersonTarget } from "./personChat";
import { cardPlacement, NOTHING_SHARED, sharedContent, sharedContentLines } from "./contactCard";
import type { ContactsSnapshot, ContactsStore } from "./contactsStore";
import { presenceText } from "./presence";
import type { PresenceStore } from "./presenceStore";
import { formatTamsuId } from "./tamsuId";
import { useStore } from "../shared/store";
import "./people.css";
import { useEscapeLayer } from "../shared/escape";

/** What opens the card of a person in the window (never of the viewer, which the host refuses). */
export function useContactCardOpener(): (request: ContactCardRequest) => void {
  const { openContactCard } = useWindowState().notices;
  return useCallback((request: ContactCardRequest) => openContactCard.notify(request), [openContactCard]);
}

const EMPTY: ContactsSnapshot = { contacts: [], requests: [], loading: false, error: null, initialLoadSettled: false };

/** Keeps Tab and Shift+Tab among the focusable elements of a box. */
export function trapFocus(event: KeyboardEvent | React.KeyboardEvent, box: HTMLElement | null) {
  if (event.key !== "Tab" || !box) return;
  const items = [...box.querySelectorAll<HTMLElement>("button:not([disabled]), input, [tabindex='0']")];
  if (!items.length) return;
  const first = items[0];
  const last = items[items.length - 1];
  if (event.shiftKey && document.activeElement === first) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && document.activeElement === last) {
    event.preventDefault();
    first.focus();
  }
}

export function ContactCard({
  request,
  contacts,
  presence,
  conversations,
  onClose,
  openChat: openGiven,
  callActions,
}: {
  request: ContactCardRequest;
  contacts: ContactsStore | null;
  presence: PresenceStore | null;
  conversations: readonly ChatConversation[];
  onClose: () => void;
  // Opens the person's chat (a cloud conversation, or a session of this device for someone without a cloud account).
  openChat?: (target: PersonTarget) => Promise<void>;
  // Call buttons for an approved contact.
  callActions?: ReactNode;
}) {
  const { discussions } = useWindowState();
  const openChat =
    openGiven ?? (async (target: PersonTarget) => void discussions.request(personChatKey(target.accountId)));
  const snapshot = useStore(contacts) ?? EMPTY;
  useStore(presence);
  const box = useRef<HTMLDivElement>(null);
  useEscapeLayer(onClose);
  const [opening, setOpening] = useState(false);
  const [adding, setAdding] = useState<"idle" | "sending" | "requested">("idle");
  const [copied, setCopied] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [groupsOpen, setGroupsOpen] = useState(false);
  const contact = snapshot.contacts.find((c) => c.accountId === request.accountId) ?? null;
  const pending = snapshot.requests.some(
    (r) => r.status === "pending" && (r.toAccountId === request.accountId || r.fromAccountId === request.accountId),
  );
  const tamsuId = formatTamsuId(contact?.tamsuId ?? request.tamsuId ?? null);
  const name = contact?.displayName || request.name || "Tamsu user";
  const shared = useMemo(() => sharedContent(conversations, request.accountId), [conversations, request.accountId]);
  const lines = sharedContentLines(shared);
  const place = cardPlacement(request.anchor ?? null, window.innerWidth, window.innerHeight);

  useEffect(() => {
    box.current?.querySelector<HTMLElement>("button")?.focus();
  }, []);

  // Someone without a cloud account cannot be asked for approval; their chat lives on this device.
  const local = !isCloudAccount(request.accountId);
  const message = async () => {
    setOpening(true);
    setError(null);
    try {
      await openChat({ accountId: request.accountId, name: contact?.displayName || request.name || null });
      onClose();
    } catch {
      setError("Could not open the conversation.");
      setOpening(false);
    }
  };
  const add = async () => {
    if (!contacts) return;
    setAdding("sending");
    setError(null);
    try {
      await contacts.sendRequest(request.accountId);
      setAdding("requested");
    } catch {
      setAdding("idle");
      setError("Could not send the contact request.");
    }
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(tamsuId ?? "");
      setCopied(true);
    } catch {
      setError("Could not copy the Tamsu ID.");
    }
  };

  return (
    <div
      ref={box}
      className="tamsu-contact-card"
      role="dialog"
      aria-label={`${name} contact info`}
      style={{ position: "fixed", left: place.left, top: place.top, width: place.width, maxHeight: place.maxHeight }}
      onKeyDown={(event) => trapFocus(event, box.current)}
    >
      <header>
        <h3>{name}</h3>
        <button
          type="button"
          aria-label={request.member ? "Close member profile" : "Close contact info"}
          onClick={onClose}
        >
          ×
        </button>
      </header>
      <p className="tamsu-presence-text">{presenceText(presence?.get(request.accountId), new Date())}</p>
      {tamsuId && (
        <p>
          <span>{tamsuId}</span>
          <button type="button" onClick={() => void copy()}>
            {copied ? "Copied" : "Copy ID"}
          </button>
        </p>
      )}
      <div className="tamsu-contact-card-actions">
        {(contact && contact.kind !== "system_agent") || local ? (
          <>
            <button type="button" disabled={opening} onClick={() => void message()}>
              {opening ? "Opening…" : "Message"}
            </button>
            {contact && contact.kind !== "system_agent" ? callActions : null}
          </>
        ) : (
          <button type="button" disabled={adding !== "idle" || pending} onClick={() => void add()}>
            {adding === "sending" ? "Sending…" : adding === "requested" || pending ? "Requested" : "Add contact"}
          </button>
        )}
      </div>
      {error && <p role="alert">{error}</p>}
      <section aria-label="Shared content">
        <h4>Shared content</h4>
        {lines ? (
          <ul>
            {lines.map((line) =>
              line.includes("in common") ? (
                <li key={line}>
                  <button type="button" aria-expanded={groupsOpen} onClick={() => setGroupsOpen(!groupsOpen)}>
                    {line}
                  </button>
                  {groupsOpen && (
                    <div role="group" aria-label="Groups in common">
                      {shared.groups.map((g) => (
                        <p key={g.id}>
                          {g.title} · {g.memberCount} {g.memberCount === 1 ? "member" : "members"}
                        </p>
                      ))}
                    </div>
                  )}
                </li>
              ) : (
                <li key={line}>{line}</li>
              ),
            )}
          </ul>
        ) : (
          <p>{NOTHING_SHARED}</p>
        )}
      </section>
    </div>
  );
}
