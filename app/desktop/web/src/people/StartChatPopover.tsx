// The "Start a chat" popover: a chat with a contact or an agent, a new group
// of approved contacts, or the add-contact form.
import { createPortal } from "react-dom";
import { useId, useRef, useState } from "react";
import { AddContactForm } from "./AddContactForm";
import type { OwnCloudAgent } from "./agentChat";
import { trapFocus } from "./ContactCard";
import type { Contact } from "./contactRecords";
import type { ContactsSnapshot, ContactsStore } from "./contactsStore";
import { createGroupLabel, groupCandidates, groupNamePlaceholder, popoverPlacement } from "./startChat";
import { useStore } from "../shared/store";
import { useEscapeLayer } from "../shared/escape";

type Mode = "menu" | "contact" | "agent" | "add" | "group";

export interface AgentChoice {
  id: string;
  name: string;
  // What the row says of the chat it opens, and its longer description.
  subtitle?: string;
  detail?: string;
  // Set for the account's own cloud agents.
  cloudAgent?: OwnCloudAgent;
}

export interface StartChatActions {
  chatWithContact: (contact: Contact) => void;
  agents: AgentChoice[];
  chatWithAgent: (agent: AgentChoice) => Promise<void>;
  createGroup: (chosen: Contact[], name: string) => Promise<void>;
}

const EMPTY: ContactsSnapshot = { contacts: [], requests: [], loading: false, error: null, initialLoadSettled: false };
const TITLES: Record<Mode, string> = {
  menu: "Start a chat",
  contact: "Chat with contact",
  agent: "Chat with agent",
  add: "Add contact",
  group: "Start group",
};

export function StartChatPopover({
  store,
  ownAccountId,
  anchor,
  actions,
  onClose,
}: {
  store: ContactsStore | null;
  ownAccountId: string | null;
  anchor: { right: number; top: number } | null;
  actions: StartChatActions;
  // `returnFocus`: the focus is still in the popover (or nowhere), so it may
  // go back to the popover's button; false once the user has moved on while
  // a chat or group was being made.
  onClose: (returnFocus: boolean) => void;
}) {
  const snapshot = useStore(store) ?? EMPTY;
  const [mode, setMode] = useState<Mode>("menu");
  const [chosen, setChosen] = useState<string[]>([]);
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const ids = useId();
  const place = popoverPlacement(anchor, window.innerHeight);
  const people = groupCandidates(snapshot.contacts);
  const picked = people.filter((c) => chosen.includes(c.accountId));

  // Escape closes the popover wherever the focus is, as its close button does.
  useEscapeLayer(() => onClose(true));

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
      const focused = document.activeElement;
      onClose(!focused || focused === document.body || Boolean(box.current?.contains(focused)));
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : "Something went wrong. Try again.");
    } finally {
      setBusy(false);
    }
  };

  // On the page's body, out of the navigation rail it opens from: the rail's look of its own buttons stays there.
  return createPortal(
    <div
      ref={box}
      className="tamsu-start-chat"
      role="dialog"
      aria-label={TITLES[mode]}
      style={{ position: "fixed", left: place.left, top: place.top, width: place.width }}
      onKeyDown={(event) => trapFocus(event, box.current)}
    >
      <header>
        {mode !== "menu" && (
          <button type="button" onClick={() => setMode("menu")}>
            Back
          </button>
        )}
        <h3>{TITLES[mode]}</h3>
        <button type="button" aria-label="Close create chat" onClick={() => onClose(true)}>
          ×
        </button>
      </header>
      {mode === "menu" && (
        <div role="menu" aria-label="Start a chat">
          <button type="button" role="menuitem" onClick={() => setMode("contact")}>
            Chat with contact
          </button>
          <button type="button" role="menuitem" onClick={() => setMode("agent")}>
            Chat with agent
          </button>
          <button type="button" role="menuitem" onClick={() => setMode("group")}>
            Start group
          </button>
          <button type="button" role="menuitem" onClick={() => setMode("add")}>
            Add contacts
          </button>
        </div>
      )}
      {mode === "contact" &&
        (people.length ? (
          <ul aria-label="Contacts">
            {people.map((c) => (
              <li key={c.accountId}>
                <button type="button" onClick={() => void run(async () => actions.chatWithContact(c))}>
                  <span className="tamsu-start-chat-name">{c.displayName || "Tamsu user"}</span>
                </button>
              </li>
            ))}
          </ul>
        ) : (
          <p>No contacts available.</p>
        ))}
      {mode === "agent" &&
        (actions.agents.length ? (
          <ul aria-label="Agents">
            {actions.agents.map((a, i) => (
              <li key={a.id}>
                {/* The detail describes the row to assistive technology; a tooltip of it outlived the popover in
                    the desktop's window. */}
                <button
                  type="button"
                  disabled={busy}
                  aria-describedby={a.detail ? `${ids}-${i}` : undefined}
                  onClick={() => void run(() => actions.chatWithAgent(a))}
                >
                  <span className="tamsu-start-chat-name">{a.name}</span>
                  {a.subtitle ? <span className="tamsu-note">{a.subtitle}</span> : null}
                </button>
                {a.detail ? (
                  <span id={`${ids}-${i}`} hidden>
                    {a.detail}
                  </span>
                ) : null}
              </li>
            ))}
          </ul>
        ) : (
          <p>No agents available.</p>
        ))}
      {mode === "add" && (
        <>
          <p>Send an approval request by Tamsu ID.</p>
          <AddContactForm store={store} ownAccountId={ownAccountId} />
        </>
      )}
      {mode === "group" && (
        <form
          aria-label="Start group"
          onSubmit={(event) => {
            event.preventDefault();
            if (picked.length >= 2) void run(() => actions.createGroup(picked, name));
          }}
        >
          <input
            aria-label="Group name"
            placeholder={groupNamePlaceholder(picked)}
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
          {people.length ? (
            <ul aria-label="Approved contacts">
              {people.map((c) => {
                const on = chosen.includes(c.accountId);
                return (
                  <li key={c.accountId}>
                    <button
                      type="button"
                      aria-pressed={on}
                      onClick={() =>
                        setChosen(on ? chosen.filter((id) => id !== c.accountId) : [...chosen, c.accountId])
                      }
                    >
                      {on ? "✓ " : ""}
                      {c.displayName || "Tamsu user"}
                    </button>
                  </li>
                );
              })}
            </ul>
          ) : (
            <p>No approved contacts available.</p>
          )}
          {picked.length < 2 && <p>Select at least 2 contacts.</p>}
          <button type="submit" disabled={busy || picked.length < 2}>
            {createGroupLabel(picked.length)}
          </button>
        </form>
      )}
      {error && <p role="alert">{error}</p>}
    </div>,
    document.body,
  );
}
