// The group management panel: members with their actions, adding people
// from the contacts or by a share link, and the group's name. One action
// runs at a time; a local change whose cloud message failed says so.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from "react";
import type { Contact, ContactRequest } from "../people/contactRecords";
import {
  askAdminText,
  invitationExpiryText,
  isAdmin,
  mayChangeAdmins,
  mayManage,
  sameIdentity,
} from "../people/groupRules";
import {
  addButtonText,
  contactsToAdd,
  filterMembers,
  gridMove,
  memberCountText,
  memberPageSize,
  memberRows,
  panelHeader,
  type GroupSpaceView,
  type MemberRow,
} from "./groupSpace";
import { trapFocus, useContactCardOpener } from "../people/ContactCard";
import "./groups.css";
import { useEscapeLayer } from "../shared/escape";

export interface GroupInvitationLink {
  invitationId: string;
  inviteUrl: string | null;
  expiresAt: string | null;
}

export interface GroupPanelActions {
  addMembers(contacts: Contact[]): Promise<string | null>;
  removeMember(row: MemberRow): Promise<string | null>;
  setAdmin(row: MemberRow, makeAdmin: boolean): Promise<string | null>;
  rename(name: string): Promise<string | null>;
  sendMessage(contact: Contact): Promise<void>;
  requestContact(accountId: string): Promise<void>;
  activeInvitations(): Promise<GroupInvitationLink[]>;
  createInvitation(): Promise<GroupInvitationLink>;
  revokeInvitation(invitationId: string): Promise<void>;
  copy(text: string): Promise<void>;
}

export interface GroupManagementPanelProps {
  view: GroupSpaceView;
  viewerId: string;
  contacts: readonly Contact[];
  requests: readonly ContactRequest[];
  online: (accountId: string | null) => boolean;
  actions: GroupPanelActions;
  onClose: () => void;
  // The group's video-call button, beside the tabs.
  callActions?: ReactNode;
}

const FALLBACK = "The group could not be updated. Try again.";
const messageOf = (error: unknown) => (error instanceof Error && error.message ? error.message : FALLBACK);

/** Keeps Tab and Shift+Tab inside the element. */
export const keepFocusInside = (event: ReactKeyboardEvent<HTMLElement>) => trapFocus(event, event.currentTarget);

type Pane = "members" | "add" | "settings";

export function GroupManagementPanel({
  view,
  viewerId,
  contacts,
  requests,
  online,
  actions,
  onClose,
  callActions,
}: GroupManagementPanelProps) {
  const [pane, setPane] = useState<Pane>("members");
  const [pending, setPending] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const panel = useRef<HTMLDivElement>(null);
  const admin = mayManage(view.facts, viewerId);

  // Focus moves in once, when the panel opens: a host that draws it again (with a new onClose) must not pull
  // the focus out of the field being typed in.
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    panel.current?.querySelector<HTMLElement>("button, input")?.focus();
  }, []);
  useEscapeLayer(() => closeRef.current());

  /** Runs one action at a time under a pending key; its warning or error goes to the notice line. */
  const run = async (key: string, action: () => Promise<string | null | void>) => {
    if (pending) return false;
    setPending(key);
    setNotice(null);
    try {
      const warning = await action();
      if (warning) setNotice(warning);
      return true;
    } catch (error) {
      setNotice(messageOf(error));
      return false;
    } finally {
      setPending(null);
    }
  };

  return (
    <>
      <div
        className="tamsu-group-panel-scrim"
        role="presentation"
        aria-label="Close group management"
        onClick={onClose}
      />
      <div
        ref={panel}
        className="tamsu-group-panel"
        role="dialog"
        aria-modal="true"
        aria-label="Group management"
        onKeyDown={keepFocusInside}
      >
        <header>
          <h2>{view.title}</h2>
          <p>{panelHeader(view)}</p>
          <div className="tamsu-group-panel-tabs">
            <button type="button" aria-pressed={pane === "members"} onClick={() => setPane("members")}>
              Members
            </button>
            <button type="button" aria-pressed={pane === "add"} onClick={() => setPane("add")}>
              Add people
            </button>
            {callActions}
            {admin && (
              <button type="button" aria-pressed={pane === "settings"} onClick={() => setPane("settings")}>
                Manage
              </button>
            )}
          </div>
        </header>
        {notice && <p role="alert">{notice}</p>}
        {pane === "members" && (
          <MembersPane
            view={view}
            viewerId={viewerId}
            contacts={contacts}
            requests={requests}
            online={online}
            actions={actions}
            pending={pending}
            run={run}
            onAdd={() => setPane("add")}
          />
        )}
        {pane === "add" && (
          <AddPeoplePane
            view={view}
            viewerId={viewerId}
            contacts={contacts}
            actions={actions}
            pending={pending}
            run={run}
            onBack={() => setPane("members")}
          />
        )}
        {pane === "settings" && admin && (
          <SettingsPane view={view} pending={pending} run={run} actions={actions} onDone={() => setPane("members")} />
        )}
      </div>
    </>
  );
}

type Run = (key: string, action: () => Promise<string | null | void>) => Promise<boolean>;

function MembersPane({
  view,
  viewerId,
  contacts,
  requests,
  online,
  actions,
  pending,
  run,
  onAdd,
}: {
  view: GroupSpaceView;
  viewerId: string;
  contacts: readonly Contact[];
  requests: readonly ContactRequest[];
  online: (accountId: string | null) => boolean;
  actions: GroupPanelActions;
  pending: string | null;
  run: Run;
  onAdd: () => void;
}) {
  const openContactCard = useContactCardOpener();
  const [query, setQuery] = useState("");
  const [all, setAll] = useState(false);
  const [managing, setManaging] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<MemberRow | null>(null);
  useEscapeLayer(() => setConfirming(null), confirming !== null);
  const [asked, setAsked] = useState<Set<string>>(new Set());
  const grid = useRef<HTMLDivElement>(null);
  const rows = useMemo(() => memberRows(view, viewerId, contacts, requests), [view, viewerId, contacts, requests]);
  const matching = filterMembers(rows, query);
  // Any member may invite people.
  const size = memberPageSize(true);
  const shown = all ? matching : matching.slice(0, size);
  const more = matching.length - shown.length;
  const cells = () => [...(grid.current?.querySelectorAll<HTMLElement>("[data-member-cell]") ?? [])];
  const onGridKey = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    const list = cells();
    const at = list.indexOf(document.activeElement as HTMLElement);
    if (at < 0) return;
    const next = gridMove(event.key, at, list.length);
    if (next === null) return;
    event.preventDefault();
    list[next]?.focus();
  };

  return (
    <section aria-label="Members">
      <input
        type="search"
        placeholder="Search members"
        aria-label="Search group members"
        value={query}
        onChange={(event) => setQuery(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "ArrowDown") {
            event.preventDefault();
            cells()[0]?.focus();
          }
        }}
      />
      <p>{memberCountText(matching.length, rows.length, query.trim().length > 0)}</p>
      {matching.length === 0 && query.trim() ? <p>No members match “{query.trim()}”.</p> : null}
      <div ref={grid} role="grid" aria-label="Group members" className="tamsu-group-members" onKeyDown={onGridKey}>
        {shown.map((row) => (
          <div role="row" key={row.member.identityId} className="tamsu-group-member">
            <div
              role="gridcell"
              tabIndex={-1}
              data-member-cell
              aria-label={row.name}
              onClick={(event) => {
                if (!row.self && row.member.kind === "human" && row.member.accountId) {
                  const box = event.currentTarget.getBoundingClientRect();
                  openContactCard({
                    accountId: row.member.accountId,
                    name: row.name,
                    tamsuId: row.contact?.tamsuId ?? null,
                    member: true,
                    anchor: { left: box.left, top: box.top, right: box.right, bottom: box.bottom },
                  });
                }
              }}
            >
              <strong>{row.name}</strong>
              {row.hint && <span className="tamsu-group-hint"> {row.hint}</span>}
              <span>{row.roleText}</span>
              {row.member.kind === "human" && !row.self && (
                <span className="tamsu-visually-hidden">{`${row.name} is ${online(row.member.accountId) ? "online" : "offline"}`}</span>
              )}
            </div>
            <div role="gridcell">
              {!row.self && row.member.kind === "human" && row.member.accountId ? (
                row.contact ? (
                  <button
                    type="button"
                    disabled={pending !== null}
                    onClick={() =>
                      void run(`message:${row.member.identityId}`, () => actions.sendMessage(row.contact!))
                    }
                  >
                    {pending === `message:${row.member.identityId}` ? "Opening…" : "Send message"}
                  </button>
                ) : row.pending || asked.has(row.member.accountId) ? (
                  <button type="button" disabled>
                    Request pending
                  </button>
                ) : (
                  <button
                    type="button"
                    disabled={pending !== null}
                    onClick={() =>
                      void run(`contact:${row.member.identityId}`, async () => {
                        await actions.requestContact(row.member.accountId!);
                        setAsked(new Set([...asked, row.member.accountId!]));
                      })
                    }
                  >
                    {pending === `contact:${row.member.identityId}` ? "Sending…" : "Add contact"}
                  </button>
                )
              ) : null}
              <MemberActions
                row={row}
                view={view}
                viewerId={viewerId}
                open={managing === row.member.identityId}
                onToggle={() => setManaging(managing === row.member.identityId ? null : row.member.identityId)}
                pending={pending}
                onAdmin={(on) => {
                  setManaging(null);
                  void run(`admin:${row.member.identityId}`, () => actions.setAdmin(row, on));
                }}
                onRemove={() => {
                  setManaging(null);
                  setConfirming(row);
                }}
              />
            </div>
          </div>
        ))}
      </div>
      {matching.length > size && (
        <button type="button" onClick={() => setAll(!all)}>
          {all ? "Show less" : `Show all (${more} more ${more === 1 ? "person" : "people"})`}
        </button>
      )}
      <button type="button" onClick={onAdd}>
        Add people
      </button>
      {confirming && (
        <div
          role="alertdialog"
          aria-label={confirming.self ? "Leave this group?" : `Remove ${confirming.name} from this group?`}
        >
          <p>{confirming.self ? "Leave this group?" : `Remove ${confirming.name} from this group?`}</p>
          <button type="button" onClick={() => setConfirming(null)}>
            Cancel
          </button>
          <button
            type="button"
            disabled={pending !== null}
            onClick={() =>
              void run(`remove:${confirming.member.identityId}`, () => actions.removeMember(confirming)).then(() =>
                setConfirming(null),
              )
            }
          >
            {pending === `remove:${confirming.member.identityId}`
              ? "Removing…"
              : confirming.self
                ? "Leave group"
                : "Remove"}
          </button>
        </div>
      )}
    </section>
  );
}

function MemberActions({
  row,
  view,
  viewerId,
  open,
  onToggle,
  pending,
  onAdmin,
  onRemove,
}: {
  row: MemberRow;
  view: GroupSpaceView;
  viewerId: string;
  open: boolean;
  onToggle: () => void;
  pending: string | null;
  onAdmin: (makeAdmin: boolean) => void;
  onRemove: () => void;
}) {
  const admins = row.member.kind === "human" && mayChangeAdmins(view.facts, viewerId, row.member.identityId);
  if (!admins && !row.removable) return null;
  const items: ReactNode[] = [];
  if (admins) {
    const on = isAdmin(view.facts, row.member.identityId);
    items.push(
      <button key="admin" type="button" role="menuitem" disabled={pending !== null} onClick={() => onAdmin(!on)}>
        {on ? "Remove admin role" : "Make group admin"}
      </button>,
    );
  }
  if (row.removable) {
    items.push(
      <button key="remove" type="button" role="menuitem" disabled={pending !== null} onClick={onRemove}>
        {sameIdentity(row.member.identityId, viewerId) ? "Leave group" : "Remove from group"}
      </button>,
    );
  }
  return (
    <>
      <button type="button" aria-label={`Manage ${row.name}`} aria-expanded={open} onClick={onToggle}>
        …
      </button>
      {open && <div role="menu">{items}</div>}
    </>
  );
}

function AddPeoplePane({
  view,
  viewerId,
  contacts,
  actions,
  pending,
  run,
  onBack,
}: {
  view: GroupSpaceView;
  viewerId: string;
  contacts: readonly Contact[];
  actions: GroupPanelActions;
  pending: string | null;
  run: Run;
  onBack: () => void;
}) {
  const [tab, setTab] = useState<"contacts" | "link">("contacts");
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const available = contactsToAdd(view, contacts, query);
  const anyAvailable = contactsToAdd(view, contacts, "").length > 0;
  const chosen = contacts.filter((contact) => selected.has(contact.accountId));
  return (
    <section aria-label="Add people">
      <button type="button" onClick={onBack}>
        Back to group members
      </button>
      <div role="tablist" aria-label="Ways to add people">
        <button type="button" role="tab" aria-selected={tab === "contacts"} onClick={() => setTab("contacts")}>
          Existing contacts
        </button>
        <button type="button" role="tab" aria-selected={tab === "link"} onClick={() => setTab("link")}>
          Share link
        </button>
      </div>
      {tab === "contacts" ? (
        <div role="tabpanel" aria-label="Existing contacts">
          <input
            type="search"
            aria-label="Search contacts to add"
            placeholder="Search contacts to add"
            value={query}
            onChange={(event) => setQuery(event.target.value)}
          />
          <p>{selected.size} selected</p>
          {available.length === 0 ? (
            <p>
              {query.trim() && anyAvailable
                ? `No contacts match “${query.trim()}”.`
                : "No existing contacts are available to add."}
            </p>
          ) : (
            <ul aria-label="Contacts available to add">
              {available.map((contact) => (
                <li key={contact.accountId}>
                  <label>
                    <input
                      type="checkbox"
                      checked={selected.has(contact.accountId)}
                      onChange={() => {
                        const next = new Set(selected);
                        if (next.has(contact.accountId)) next.delete(contact.accountId);
                        else next.add(contact.accountId);
                        setSelected(next);
                      }}
                    />
                    {contact.displayName ?? "Tamsu user"}
                  </label>
                </li>
              ))}
            </ul>
          )}
          <button
            type="button"
            disabled={chosen.length === 0 || pending !== null}
            onClick={() =>
              void run("add", () => actions.addMembers(chosen)).then((ok) => {
                if (ok) {
                  setSelected(new Set());
                  onBack();
                }
              })
            }
          >
            {addButtonText(chosen.length, pending === "add")}
          </button>
        </div>
      ) : (
        <ShareLinkPane view={view} viewerId={viewerId} actions={actions} />
      )}
    </section>
  );
}

function ShareLinkPane({
  view,
  viewerId,
  actions,
}: {
  view: GroupSpaceView;
  viewerId: string;
  actions: GroupPanelActions;
}) {
  const admin = isAdmin(view.facts, viewerId);
  const [active, setActive] = useState<GroupInvitationLink[] | null>(null);
  const [link, setLink] = useState<GroupInvitationLink | null>(null);
  const [busy, setBusy] = useState<"checking" | "creating" | "revoking" | null>(admin ? "checking" : null);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!admin) return;
    let live = true;
    actions.activeInvitations().then(
      (list) => {
        if (!live) return;
        setActive(list);
        setLink(list.find((item) => item.inviteUrl) ?? null);
        setBusy(null);
      },
      () => {
        if (!live) return;
        setError("Could not load active invitations.");
        setBusy(null);
      },
    );
    return () => {
      live = false;
    };
  }, [admin, actions]);
  const heading = <h3>{`Invite people to “${view.title}”`}</h3>;
  if (!admin) {
    const names = view.members
      .filter((member) => view.admins.some((id) => sameIdentity(id, member.identityId)))
      .map((member) => member.name)
      .filter(Boolean);
    return (
      <div role="tabpanel" aria-label="Share link">
        {heading}
        <p>Only group admins can create invitation links</p>
        <p>{askAdminText(names)}</p>
      </div>
    );
  }
  const create = async () => {
    setBusy("creating");
    setError(null);
    try {
      setLink(await actions.createInvitation());
      setCopied(false);
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : "Could not create group invitation.");
    } finally {
      setBusy(null);
    }
  };
  const revoke = async (invitationId: string) => {
    setBusy("revoking");
    setError(null);
    try {
      await actions.revokeInvitation(invitationId);
      setLink(null);
      setActive((list) => (list ?? []).filter((item) => item.invitationId !== invitationId));
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : "Could not revoke group invitation.");
    } finally {
      setBusy(null);
    }
  };
  const shownLink = link?.inviteUrl ? link : null;
  return (
    <div role="tabpanel" aria-label="Share link">
      {heading}
      {busy === "checking" && <p>Checking…</p>}
      {error && <p role="alert">{error}</p>}
      {shownLink ? (
        <>
          <input
            readOnly
            aria-label="Group invitation link"
            value={shownLink.inviteUrl ?? ""}
            onFocus={(event) => event.currentTarget.select()}
          />
          <button
            type="button"
            title={copied ? "Copied" : "Copy link"}
            onClick={() =>
              void actions.copy(shownLink.inviteUrl ?? "").then(
                () => setCopied(true),
                () => setError("Tamsu could not copy the link. Select it and copy it manually."),
              )
            }
          >
            {copied ? "Invitation link copied" : "Copy invitation link"}
          </button>
          <p>{invitationExpiryText(shownLink.expiresAt, true)}</p>
          <button type="button" disabled={busy !== null} onClick={() => void revoke(shownLink.invitationId)}>
            {busy === "revoking" ? "Revoking…" : "Revoke link"}
          </button>
        </>
      ) : (
        busy !== "checking" && (
          <button type="button" disabled={busy !== null} onClick={() => void create()}>
            {(active ?? []).length > 0 ? "Create new share link" : "Create invitation link"}
          </button>
        )
      )}
    </div>
  );
}

function SettingsPane({
  view,
  pending,
  run,
  actions,
  onDone,
}: {
  view: GroupSpaceView;
  pending: string | null;
  run: Run;
  actions: GroupPanelActions;
  onDone: () => void;
}) {
  const [name, setName] = useState(view.title);
  const changed = name.trim() !== "" && name.trim() !== view.title;
  return (
    <section aria-label="Group settings">
      <h3>Group settings</h3>
      <form
        aria-label="Group name"
        onSubmit={(event) => {
          event.preventDefault();
          if (changed) void run("rename", () => actions.rename(name)).then((ok) => ok && onDone());
        }}
      >
        <label>
          Group name
          <input value={name} maxLength={200} onChange={(event) => setName(event.target.value)} />
        </label>
        <button type="button" onClick={() => (setName(view.title), onDone())}>
          Cancel
        </button>
        <button type="submit" disabled={!changed || pending !== null}>
          {pending === "rename" ? "Saving…" : "Save"}
        </button>
      </form>
    </section>
  );
}
