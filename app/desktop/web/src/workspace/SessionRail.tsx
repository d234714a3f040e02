// The session rail: channel tabs with unread totals, search, the virtualised list and its context menu.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useMemo, useRef, useState } from "react";
import type { ChatConversation } from "./conversation";
import { badgeText, unreadBadgeLabel } from "./layout";
import { agentSessions, contactRows, contactSpaces, rowHeight, searchSessions, searchSpaces, tabTotals, UNVIRTUALISED_ROWS, type Channel, type RailRow } from "./sidebar";

export interface SessionRailProps {
  conversations: ChatConversation[];
  activeId: string;
  channel: Channel;
  search: string;
  error: string | null;
  syncAvailable?: boolean;
  onChannel: (channel: Channel) => void;
  onSearch: (text: string) => void;
  onSelect: (id: string) => void;
  onCreate: () => void;
  onRename: (id: string, title: string) => void;
  onArchive: (id: string) => void;
  onRestore: (id: string) => void;
  onPin: (id: string, on: boolean) => void;
  onMute: (id: string, on: boolean) => void;
  onMarkUnread: (id: string, on: boolean) => void;
  onDelete: (id: string) => Promise<string | null>;
  showArchived: boolean;
  onToggleArchived: () => void;
}

interface Menu {
  id: string;
  x: number;
  y: number;
  renaming: boolean;
  deleting: boolean;
  deleteError: string | null;
  busy: boolean;
  title: string;
}

export function SessionRail(props: SessionRailProps) {
  const { activeId, channel, search, showArchived } = props;
  const [expanded, setExpanded] = useState<Set<string>>(new Set(["self:local"]));
  const [menu, setMenu] = useState<Menu | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const archivedCount = props.conversations.filter((item) => item.archived).length;
  // The shown chat stays in the list even when it is hidden.
  const conversations = useMemo(
    () => props.conversations.filter((item) => (showArchived ? item.archived : !item.archived || item.id === activeId)),
    [props.conversations, showArchived, activeId],
  );
  const agents = useMemo(() => agentSessions(conversations.filter((item) => item.type === "owned-agent"), new Set(), activeId), [conversations, activeId]);
  const spaces = useMemo(() => contactSpaces(conversations.filter((item) => item.type !== "owned-agent").map((conversation) => ({ conversation, others: [] }))), [conversations]);
  const liveTotals = tabTotals(spaces, agents);
  // The tab badges hold still while the archived view is open.
  const frozen = useRef(liveTotals);
  if (!showArchived) frozen.current = liveTotals;
  const totals = showArchived ? frozen.current : liveTotals;
  const rows: RailRow[] = useMemo(() => {
    if (channel === "agent") return searchSessions(agents, search).map((session) => ({ kind: "session", key: `session:${session.id}`, session }));
    return contactRows(searchSpaces(spaces, search), expanded);
  }, [channel, agents, spaces, search, expanded]);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: (index) => rowHeight(rows[index]),
    overscan: rows.length <= UNVIRTUALISED_ROWS ? UNVIRTUALISED_ROWS : 8,
    // Rows draw on the first frame, before the list has been measured.
    initialRect: { width: 0, height: typeof window === "undefined" ? 800 : window.innerHeight },
    getItemKey: (index) => rows[index].key,
  });
  const openMenu = (id: string, x: number, y: number) => {
    const title = conversations.find((item) => item.id === id)?.name ?? "";
    setMenu({ id, x: Math.max(12, Math.min(x, window.innerWidth - 232)), y: Math.max(12, Math.min(y, window.innerHeight - 300)), renaming: false, deleting: false, deleteError: null, busy: false, title });
  };
  const tab = (id: Channel, label: string, total: number) => (
    <button role="tab" aria-selected={channel === id} onClick={() => props.onChannel(id)}>
      {label}
      {total > 0 && <span className="tamsu-badge" aria-label={unreadBadgeLabel(total, 0)}>{badgeText(total)}</span>}
    </button>
  );
  return (
    <aside className="tamsu-session-rail" aria-label="Sessions" onKeyDown={(event) => event.key === "Escape" && setMenu(null)}>
      <header>
        <h2>
          Chats
          <span
            className={props.syncAvailable === false ? "tamsu-sync-status tamsu-sync-down" : "tamsu-sync-status"}
            role="img"
            aria-label={props.syncAvailable === false ? "Messages cannot sync right now" : "Messages are syncing"}
            title={props.syncAvailable === false ? "Messages cannot sync right now" : "Messages are syncing"}
          />
        </h2>
        <div role="tablist">
          {tab("contact", "Contact", totals.contact)}
          {tab("agent", "Agent", totals.agent)}
        </div>
        <input
          type="search"
          value={search}
          onChange={(event) => props.onSearch(event.target.value)}
          placeholder={channel === "contact" ? "Search contacts, groups, sessions" : "Search agent conversations"}
          aria-label={channel === "contact" ? "Search contacts, groups, sessions" : "Search agent conversations"}
        />
        {channel === "agent" && (
          <button type="button" aria-label="New My agent session" onClick={props.onCreate}>
            New session
          </button>
        )}
      </header>
      {props.error && <p className="tamsu-error-line" role="alert">{props.error}</p>}
      {(showArchived || archivedCount > 0) && (
        <button type="button" className="tamsu-archived-toggle" aria-label={showArchived ? "Back to chats" : "Open archived chats"} aria-pressed={showArchived} onClick={props.onToggleArchived}>
          Archived chats {archivedCount > 0 && <span className="tamsu-count">{archivedCount}</span>}
        </button>
      )}
      {rows.length === 0 ? (
        <p className="tamsu-muted">
          {showArchived
            ? channel === "contact"
              ? "No archived contact chats."
              : "No archived agent chats."
            : channel === "contact"
              ? "No conversations yet. Start a chat to see it here."
              : "No agent conversations yet. Start one to see it here."}
        </p>
      ) : (
        <div ref={scroller} className="tamsu-rail-list" style={{ overflow: "auto" }}>
          <div role="list" style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
            {virtualizer.getVirtualItems().map((item) => {
              const row = rows[item.index];
              const style = { position: "absolute" as const, top: 0, left: 0, width: "100%", height: item.size, transform: `translateY(${item.start}px)` };
              if (row.kind === "space") {
                return (
                  <div key={item.key} role="listitem" style={style}>
                    <button
                      type="button"
                      aria-expanded={row.expanded}
                      onClick={() => {
                        const next = new Set(expanded);
                        if (row.expanded) next.delete(row.space.key);
                        else {
                          next.add(row.space.key);
                          if (row.space.sessions[0]) props.onSelect(row.space.sessions[0].id);
                        }
                        setExpanded(next);
                      }}
                    >
                      <span>{row.space.title}</span>
                      {!row.expanded && row.space.unread > 0 && <span className="tamsu-badge">{badgeText(row.space.unread)}</span>}
                    </button>
                  </div>
                );
              }
              const session = row.session;
              return (
                <div key={item.key} role="listitem" style={{ ...style, paddingLeft: session.depth * 12 }}>
                  <button
                    type="button"
                    className={session.id === activeId ? "tamsu-rail-row tamsu-active" : "tamsu-rail-row"}
                    aria-current={session.id === activeId ? "true" : undefined}
                    onClick={() => props.onSelect(session.id)}
                    onContextMenu={(event) => {
                      event.preventDefault();
                      openMenu(session.id, event.clientX, event.clientY);
                    }}
                  >
                    <span className="tamsu-rail-title">{session.title}</span>
                    <span className="tamsu-rail-preview">{session.preview}</span>
                    <span className="tamsu-rail-time">{session.conversation.updatedAtLabel}</span>
                    {session.unread > 0 && <span className="tamsu-badge" aria-label={unreadBadgeLabel(session.unread, session.mentions)}>{badgeText(session.unread)}</span>}
                  </button>
                </div>
              );
            })}
          </div>
        </div>
      )}
      {menu && (
        <div role="menu" className="tamsu-context-menu" style={{ position: "fixed", left: menu.x, top: menu.y }}>
          {menu.deleting ? (
            <div role="dialog" aria-label="Delete this chat from your list?">
              <p>Delete this chat from your list?</p>
              <p>This does not delete it for other participants. It will return only when a new visible message arrives.</p>
              {menu.deleteError && <p role="alert">Could not remove chat: {menu.deleteError}</p>}
              <button type="button" autoFocus onClick={() => setMenu(null)}>Cancel</button>
              <button
                type="button"
                disabled={menu.busy}
                onClick={() => {
                  setMenu({ ...menu, busy: true });
                  void props.onDelete(menu.id).then((error) => (error ? setMenu({ ...menu, busy: false, deleteError: error }) : setMenu(null)));
                }}
              >
                {menu.busy ? "Deleting…" : menu.deleteError ? "Try again" : "Delete chat"}
              </button>
            </div>
          ) : menu.renaming ? (
            <form
              aria-label="Rename session"
              onSubmit={(event) => {
                event.preventDefault();
                props.onRename(menu.id, menu.title);
                setMenu(null);
              }}
            >
              <input aria-label="Session title" autoFocus value={menu.title} onChange={(event) => setMenu({ ...menu, title: event.target.value })} />
              <button type="button" onClick={() => setMenu(null)}>Cancel</button>
              <button type="submit" disabled={!menu.title.trim() || menu.title === conversations.find((item) => item.id === menu.id)?.name}>Rename</button>
            </form>
          ) : (
            <SessionMenuItems
              conversation={props.conversations.find((item) => item.id === menu.id)}
              archivedView={showArchived}
              close={() => setMenu(null)}
              rename={() => setMenu({ ...menu, renaming: true })}
              remove={() => setMenu({ ...menu, deleting: true })}
              {...props}
            />
          )}
        </div>
      )}
    </aside>
  );
}

interface SessionMenuItemsProps extends SessionRailProps {
  conversation: ChatConversation | undefined;
  archivedView: boolean;
  close: () => void;
  rename: () => void;
  remove: () => void;
}

function SessionMenuItems({ conversation, archivedView, close, rename, remove, ...props }: SessionMenuItemsProps) {
  if (!conversation) return null;
  const id = conversation.id;
  const item = (label: string, run: () => void) => (
    <button
      role="menuitem"
      onClick={() => {
        run();
        close();
      }}
    >
      {label}
    </button>
  );
  const unread = conversation.unread > 0 || Boolean(conversation.markedUnread);
  return (
    <>
      <button role="menuitem" onClick={rename}>
        Rename…
      </button>
      {!archivedView && item(conversation.pinned ? "Unpin" : "Pin", () => props.onPin(id, !conversation.pinned))}
      {item(unread ? "Mark as read" : "Mark as unread", () => props.onMarkUnread(id, !unread))}
      {item(conversation.muted ? "Unmute" : "Mute notifications", () => props.onMute(id, !conversation.muted))}
      {conversation.archived ? item("Restore", () => props.onRestore(id)) : item("Archive", () => props.onArchive(id))}
      <button role="menuitem" onClick={remove}>
        Delete chat…
      </button>
    </>
  );
}
