// The session rail: channel tabs with unread totals, search, the virtualised list and its context menu.
import { visibleText } from "../shared/visibleText";
import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useMemo, useRef, useState } from "react";
import { sessionRowClicked } from "../bridge/performance";
import { rowStatusIndicator, type ChatConversation } from "../chats/conversation";
import type { TurnView } from "../transcript/types";
import type { BackgroundOutcome } from "./workspacePorts";
import { badgeText, unreadBadgeLabel } from "../window/layout";
import {
  agentSessions,
  contactRows,
  contactSpaces,
  newSessionBlocked,
  railEntry,
  rowHeight,
  rootTextScale,
  searchSessions,
  searchSpaces,
  tabTotals,
  viewerMayRename,
  UNVIRTUALISED_ROWS,
  type Channel,
  type RailRow,
  type RailSession,
  type RailSpace,
} from "../chats/sidebar";
import type { GroupAction } from "./workspaceSessionActions";
import { useEscapeLayer } from "../shared/escape";

export interface SessionRailProps {
  conversations: ChatConversation[];
  activeId: string;
  channel: Channel;
  search: string;
  error: string | null;
  // Why the chat sync keeps failing; null or absent while it works.
  syncProblem?: string | null;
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
  // The viewer's identity ("human:" + account id), to tell the other participants and group rights.
  viewerId?: string;
  pinnedGroups?: ReadonlySet<string>;
  onGroupAction?: (spaceKey: string, sessionIds: string[], action: GroupAction) => void;
  // Group spaces: the management panel and the new-channel dialog; other spaces: a new session of the space.
  onGroupManagement?: (spaceKey: string) => void;
  onCreateInSpace?: (space: RailSpace) => void;
  // The running turns by session, and how turns of chats not shown ended.
  liveTurns?: ReadonlyMap<string, TurnView>;
  backgroundOutcomes?: ReadonlyMap<string, BackgroundOutcome>;
}

function sameKeys(a: readonly RailRow[], b: readonly RailRow[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) if (a[i].key !== b[i].key) return false;
  return true;
}

// The list last given while it holds the same items in the same order.
function useSameItems<T>(items: T[]): T[] {
  const kept = useRef(items);
  const last = kept.current;
  if (last.length !== items.length || last.some((item, index) => item !== items[index])) kept.current = items;
  return kept.current;
}

interface GroupMenu {
  space: RailSpace;
  x: number;
  y: number;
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
  // Spaces the user closed stay closed even while they hold the shown chat.
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const [hiddenForks, setHiddenForks] = useState<Set<string>>(new Set());
  const [menu, setMenu] = useState<Menu | null>(null);
  const [groupMenu, setGroupMenu] = useState<GroupMenu | null>(null);
  useEscapeLayer(
    () => {
      setMenu(null);
      setGroupMenu(null);
    },
    Boolean(menu || groupMenu),
  );
  const viewerId = props.viewerId ?? "";
  const scroller = useRef<HTMLDivElement>(null);
  const archivedCount = props.conversations.filter((item) => item.archived).length;
  // The shown chat stays in the list even when it is hidden.
  const conversations = useMemo(
    () => props.conversations.filter((item) => (showArchived ? item.archived : !item.archived || item.id === activeId)),
    [props.conversations, showArchived, activeId],
  );
  // Each channel's list is made again only when its own conversations changed: a message in a contact's chat
  // leaves the agent sessions as they were, and the other way round.
  const agentConversations = useSameItems(conversations.filter((item) => item.type === "owned-agent"));
  const contactConversations = useSameItems(conversations.filter((item) => item.type !== "owned-agent"));
  const agents = useMemo(
    () => agentSessions(agentConversations, hiddenForks, activeId),
    [agentConversations, hiddenForks, activeId],
  );
  const entries = useMemo(
    () => contactConversations.map((conversation) => railEntry(conversation, viewerId)),
    [contactConversations, viewerId],
  );
  const spaces = useMemo(
    () => contactSpaces(entries, props.pinnedGroups as Set<string> | undefined),
    [entries, props.pinnedGroups],
  );
  // The space of the shown chat opens by itself unless the user closed it.
  const open = useMemo(() => {
    const opens = (space: RailSpace) =>
      !expanded.has(space.key) &&
      !collapsed.has(space.key) &&
      space.sessions.some((session) => session.id === activeId);
    if (!spaces.some(opens)) return expanded;
    const next = new Set(expanded);
    for (const space of spaces) if (opens(space)) next.add(space.key);
    return next;
  }, [expanded, collapsed, spaces, activeId]);
  const liveTotals = useMemo(() => tabTotals(spaces, agents), [spaces, agents]);
  // The tab badges hold still while the archived view is open.
  const frozen = useRef(liveTotals);
  if (!showArchived) frozen.current = liveTotals;
  const totals = showArchived ? frozen.current : liveTotals;
  const rows: RailRow[] = useMemo(() => {
    if (channel === "agent")
      return searchSessions(agents, search).map((session) => ({
        kind: "session",
        key: `session:${session.id}`,
        session,
      }));
    return contactRows(searchSpaces(spaces, search), open);
  }, [channel, agents, spaces, search, open]);
  // The same key function while the rows' keys stay (what a row shows may change, as when a message arrives): a
  // new one makes the list estimate every row's place again.
  const shownRows = useRef(rows);
  shownRows.current = rows;
  const keyed = useRef<{ rows: RailRow[]; getItemKey: (index: number) => string } | null>(null);
  if (!keyed.current || !sameKeys(keyed.current.rows, rows))
    keyed.current = { rows, getItemKey: (index) => shownRows.current[index].key };
  const getItemKey = keyed.current.getItemKey;
  const textScale = useMemo(rootTextScale, []);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: (index) => rowHeight(rows[index], textScale),
    overscan: rows.length <= UNVIRTUALISED_ROWS ? UNVIRTUALISED_ROWS : 8,
    // Rows draw on the first frame, before the list has been measured.
    initialRect: { width: 0, height: typeof window === "undefined" ? 800 : window.innerHeight },
    getItemKey,
  });
  // A press outside an open menu closes it.
  useEffect(() => {
    if (!menu && !groupMenu) return;
    const outside = (event: PointerEvent) => {
      if ((event.target as Element | null)?.closest?.(".tamsu-context-menu")) return;
      setMenu(null);
      setGroupMenu(null);
    };
    document.addEventListener("pointerdown", outside);
    return () => document.removeEventListener("pointerdown", outside);
  }, [menu, groupMenu]);
  const toggleSpace = (space: RailSpace, isOpen: boolean) => {
    const nextOpen = new Set(expanded);
    const nextClosed = new Set(collapsed);
    if (isOpen) {
      nextOpen.delete(space.key);
      nextClosed.add(space.key);
    } else {
      nextOpen.add(space.key);
      nextClosed.delete(space.key);
      if (space.sessions[0]) {
        if (space.sessions[0].id !== activeId) sessionRowClicked(space.sessions[0].id);
        props.onSelect(space.sessions[0].id);
      }
    }
    setExpanded(nextOpen);
    setCollapsed(nextClosed);
  };
  const groupAction = (space: RailSpace, action: GroupAction) => {
    setGroupMenu(null);
    props.onGroupAction?.(
      space.key,
      space.sessions.map((session) => session.id),
      action,
    );
  };
  const openMenu = (id: string, x: number, y: number) => {
    const title = conversations.find((item) => item.id === id)?.name ?? "";
    setGroupMenu(null);
    setMenu({
      id,
      x: Math.max(12, Math.min(x, window.innerWidth - 232)),
      y: Math.max(12, Math.min(y, window.innerHeight - 300)),
      renaming: false,
      deleting: false,
      deleteError: null,
      busy: false,
      title,
    });
  };
  const tab = (id: Channel, label: string, total: number) => (
    <button type="button" role="tab" aria-selected={channel === id} onClick={() => props.onChannel(id)}>
      {label}
      {total > 0 && (
        <span className="tamsu-badge" aria-label={unreadBadgeLabel(total, 0)}>
          {badgeText(total)}
        </span>
      )}
    </button>
  );
  return (
    <aside className="tamsu-session-rail" aria-label="Sessions">
      <header>
        <h2>
          Chats
          <span
            className={props.syncProblem ? "tamsu-sync-status tamsu-sync-down" : "tamsu-sync-status"}
            role="img"
            aria-label={props.syncProblem ? "Messages cannot sync right now" : "Messages are syncing"}
            title={props.syncProblem ? `Messages cannot sync right now: ${props.syncProblem}` : "Messages are syncing"}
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
          // The field's name says all it searches; its placeholder is short enough for the narrowest rail.
          placeholder={channel === "contact" ? "Search contacts" : "Search agent chats"}
          aria-label={channel === "contact" ? "Search contacts, groups, sessions" : "Search agent conversations"}
        />
        {channel === "agent" && (
          <button type="button" aria-label="New My agent session" onClick={props.onCreate}>
            New session
          </button>
        )}
      </header>
      {props.error && (
        <p className="tamsu-error-line" role="alert">
          {props.error}
        </p>
      )}
      {props.syncProblem && (
        <p className="tamsu-error-line tamsu-sync-problem" role="status">
          Messages cannot sync right now: {props.syncProblem}
        </p>
      )}
      {(showArchived || archivedCount > 0) && (
        <button
          type="button"
          className="tamsu-archived-toggle"
          aria-label={showArchived ? "Back to chats" : "Open archived chats"}
          aria-pressed={showArchived}
          onClick={props.onToggleArchived}
        >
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
              const style = {
                position: "absolute" as const,
                top: 0,
                left: 0,
                width: "100%",
                height: item.size,
                transform: `translateY(${item.start}px)`,
              };
              if (row.kind === "space") {
                const space = row.space;
                const blocked = space.kind !== "group" && newSessionBlocked(space, entries);
                return (
                  <div
                    key={item.key}
                    role="listitem"
                    style={style}
                    className="tamsu-space-row"
                    onContextMenu={(event) => {
                      if (space.kind !== "group") return;
                      event.preventDefault();
                      setMenu(null);
                      setGroupMenu({
                        space,
                        x: Math.max(12, Math.min(event.clientX, window.innerWidth - 232)),
                        y: Math.max(12, Math.min(event.clientY, window.innerHeight - 260)),
                      });
                    }}
                  >
                    <button
                      type="button"
                      className="tamsu-space-title"
                      aria-expanded={row.expanded}
                      onClick={() => toggleSpace(space, row.expanded)}
                    >
                      <span>{space.title}</span>
                      {!row.expanded && space.unread > 0 && (
                        <span className="tamsu-badge" aria-label={unreadBadgeLabel(space.unread, space.mentions)}>
                          {badgeText(space.unread)}
                          {space.mentions > 0 && "@"}
                        </span>
                      )}
                    </button>
                    {space.kind === "group" && (
                      <button
                        type="button"
                        className="tamsu-space-action"
                        aria-label="Group management"
                        title="Group management"
                        onClick={() => props.onGroupManagement?.(space.key)}
                      >
                        ⋯
                      </button>
                    )}
                    <button
                      type="button"
                      className="tamsu-space-action"
                      disabled={blocked}
                      aria-label={
                        blocked
                          ? `New session unavailable in ${space.title}: a blank chat already exists`
                          : `Create session in ${space.title}`
                      }
                      title={
                        blocked
                          ? "Send a message in the blank chat before creating another session"
                          : `Create session in ${space.title}`
                      }
                      onClick={() => props.onCreateInSpace?.(space)}
                    >
                      +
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
                    onClick={() => {
                      if (session.id !== activeId) sessionRowClicked(session.id);
                      props.onSelect(session.id);
                    }}
                    onContextMenu={(event) => {
                      event.preventDefault();
                      openMenu(session.id, event.clientX, event.clientY);
                    }}
                  >
                    <span className="tamsu-rail-title">{visibleText(session.title)}</span>
                    <span className="tamsu-rail-preview">{session.preview}</span>
                    <span className="tamsu-rail-time">{session.conversation.updatedAtLabel}</span>
                    <RowStatus
                      session={session}
                      open={session.id === activeId}
                      liveTurns={props.liveTurns}
                      outcomes={props.backgroundOutcomes}
                    />
                    {session.unread > 0 && (
                      <span className="tamsu-badge" aria-label={unreadBadgeLabel(session.unread, session.mentions)}>
                        {badgeText(session.unread)}
                      </span>
                    )}
                  </button>
                  {channel === "agent" && session.forkCount > 0 && (
                    <button
                      type="button"
                      className="tamsu-fork-toggle"
                      title={`${session.forkCount} ${session.forkCount === 1 ? "fork" : "forks"} of this session`}
                      aria-pressed={hiddenForks.has(session.id)}
                      onClick={() => {
                        const next = new Set(hiddenForks);
                        if (next.has(session.id)) next.delete(session.id);
                        else next.add(session.id);
                        setHiddenForks(next);
                      }}
                    >
                      {hiddenForks.has(session.id) ? "Show forks" : "Hide forks"}
                    </button>
                  )}
                </div>
              );
            })}
          </div>
        </div>
      )}
      {groupMenu && (
        <div
          role="menu"
          aria-label={`Actions for ${groupMenu.space.title}`}
          className="tamsu-context-menu tamsu-group-menu"
          style={{ position: "fixed", left: groupMenu.x, top: groupMenu.y }}
        >
          <GroupMenuItems
            space={groupMenu.space}
            conversations={props.conversations}
            pinned={props.pinnedGroups?.has(groupMenu.space.key) ?? false}
            archivedView={showArchived}
            run={groupAction}
          />
        </div>
      )}
      {menu && (
        <div role="menu" className="tamsu-context-menu" style={{ position: "fixed", left: menu.x, top: menu.y }}>
          {menu.deleting ? (
            <div role="dialog" aria-label="Delete this chat from your list?">
              <p>Delete this chat from your list?</p>
              <p>
                This does not delete it for other participants. It will return only when a new visible message arrives.
              </p>
              {menu.deleteError && <p role="alert">Could not remove chat: {menu.deleteError}</p>}
              <button type="button" autoFocus onClick={() => setMenu(null)}>
                Cancel
              </button>
              <button
                type="button"
                disabled={menu.busy}
                onClick={() => {
                  setMenu({ ...menu, busy: true });
                  void props
                    .onDelete(menu.id)
                    .then((error) => (error ? setMenu({ ...menu, busy: false, deleteError: error }) : setMenu(null)));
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
              <input
                aria-label="Session title"
                autoFocus
                value={menu.title}
                onChange={(event) => setMenu({ ...menu, title: event.target.value })}
              />
              <button type="button" onClick={() => setMenu(null)}>
                Cancel
              </button>
              <button
                type="submit"
                disabled={!menu.title.trim() || menu.title === conversations.find((item) => item.id === menu.id)?.name}
              >
                Rename
              </button>
            </form>
          ) : (
            <SessionMenuItems
              conversation={props.conversations.find((item) => item.id === menu.id)}
              archivedView={showArchived}
              close={() => setMenu(null)}
              rename={() => setMenu({ ...menu, renaming: true })}
              mayRename={(conversation) => viewerMayRename(conversation, viewerId)}
              remove={() => setMenu({ ...menu, deleting: true })}
              {...props}
            />
          )}
        </div>
      )}
    </aside>
  );
}

function GroupMenuItems({
  space,
  conversations,
  pinned,
  archivedView,
  run,
}: {
  space: RailSpace;
  conversations: ChatConversation[];
  pinned: boolean;
  archivedView: boolean;
  run: (space: RailSpace, action: GroupAction) => void;
}) {
  const ids = new Set(space.sessions.map((session) => session.id));
  const members = conversations.filter((conversation) => ids.has(conversation.id));
  const muted = members.length > 0 && members.every((conversation) => conversation.muted);
  const archived = members.length > 0 && members.every((conversation) => conversation.archived);
  const item = (label: string, action: GroupAction) => (
    <button type="button" role="menuitem" onClick={() => run(space, action)}>
      {label}
    </button>
  );
  return (
    <>
      {!archivedView && item(pinned ? "Unpin group" : "Pin group", pinned ? "unpin" : "pin")}
      {item("Mark group as read", "read")}
      {item(muted ? "Unmute group" : "Mute group", muted ? "unmute" : "mute")}
      {item(archived ? "Restore group" : "Archive group", archived ? "restore" : "archive")}
    </>
  );
}

interface SessionMenuItemsProps extends SessionRailProps {
  conversation: ChatConversation | undefined;
  archivedView: boolean;
  close: () => void;
  rename: () => void;
  remove: () => void;
  mayRename: (conversation: ChatConversation) => boolean;
}

function SessionMenuItems({
  conversation,
  archivedView,
  close,
  rename,
  remove,
  mayRename,
  ...props
}: SessionMenuItemsProps) {
  if (!conversation) return null;
  const id = conversation.id;
  const item = (label: string, run: () => void) => (
    <button
      type="button"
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
      {mayRename(conversation) && (
        <button type="button" role="menuitem" onClick={rename}>
          Rename…
        </button>
      )}
      {!archivedView && item(conversation.pinned ? "Unpin" : "Pin", () => props.onPin(id, !conversation.pinned))}
      {item(unread ? "Mark as read" : "Mark as unread", () => props.onMarkUnread(id, !unread))}
      {item(conversation.muted ? "Unmute" : "Mute notifications", () => props.onMute(id, !conversation.muted))}
      {conversation.archived ? item("Restore", () => props.onRestore(id)) : item("Archive", () => props.onArchive(id))}
      <button type="button" role="menuitem" onClick={remove}>
        Delete chat…
      </button>
    </>
  );
}

/** A row's running, done, failed or stopped mark (its unread count is the badge beside it). */
function RowStatus({
  session,
  open,
  liveTurns,
  outcomes,
}: {
  session: RailSession;
  open: boolean;
  liveTurns?: ReadonlyMap<string, TurnView>;
  outcomes?: ReadonlyMap<string, BackgroundOutcome>;
}) {
  const conversation = session.conversation;
  const status = rowStatusIndicator(
    conversation,
    liveTurns?.get(conversation.id) ??
      (conversation.canonicalSessionId ? liveTurns?.get(conversation.canonicalSessionId) : undefined),
    open,
    outcomes?.get(conversation.id) ?? null,
  );
  if (!status || status.tone === "unread") return null;
  return <span className={`tamsu-row-status tamsu-row-status-${status.tone}`}>{status.label}</span>;
}
