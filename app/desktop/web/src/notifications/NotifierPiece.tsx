// Follows the workspace for the message alerts: the launcher badge, the
// window's attention hint, one notification per new message the user is not
// looking at, opening a clicked one, and the end of a background session.
import { useEffect, useMemo, useRef } from "react";
import { isDesktopShell, listenDesktopEvent } from "../bridge/desktop";
import type { WorkspaceActivity, WorkspacePageProps } from "../window/workspacePages";
import type { TranscriptRow } from "../transcript/types";
import { MessageNotifier, nativeNotifierPorts, notifyBackgroundSession, type NotifierPorts } from "./messageNotifier";
import type { NotificationPreferencesStore } from "./preferences";
import { useWindowState } from "../window/windowState";
import type { LookingAt, NotifiableConversation, NotifiableMessage } from "./rules";

export const MESSAGE_NOTIFICATION_OPENED = "tamsu://message-notification-opened";

type WorkspaceConversation = WorkspaceActivity["conversations"][number];

// A row's and a conversation's notifiable form, kept while the row or the conversation is the same object: the
// workspace keeps what did not change from one update to the next, so an arriving message derives only its own.
// Same for every window: memos of row and conversation records, which are never changed.
const notifiableRows = new WeakMap<TranscriptRow, NotifiableMessage>();
const notifiableConversations = new WeakMap<WorkspaceConversation, NotifiableConversation>();
const notifiableLists = new WeakMap<TranscriptRow[], NotifiableMessage[]>();

function notifiableRow(row: TranscriptRow): NotifiableMessage {
  let known = notifiableRows.get(row);
  if (!known) {
    known = {
      id: row.id ?? null,
      role: row.role,
      own: typeof row.isOwnMessage === "boolean" ? row.isOwnMessage : null,
      forkSnapshot: row.isForkSnapshot ?? false,
      senderName: row.sender || null,
      text: row.text,
      attachments: row.attachments ?? null,
      threadRootId: row.messageKind === "thread-reply" ? (row.replyToMessageId ?? null) : null,
    };
    notifiableRows.set(row, known);
  }
  return known;
}

export function notifiableOf(conversation: WorkspaceConversation): NotifiableConversation {
  const known = notifiableConversations.get(conversation);
  if (known) return known;
  const rows = conversation.messages as TranscriptRow[];
  let messages = notifiableLists.get(rows);
  if (!messages) {
    messages = rows.map(notifiableRow);
    notifiableLists.set(rows, messages);
  }
  const made: NotifiableConversation = {
    id: conversation.id,
    canonicalSessionId: conversation.canonicalSessionId ?? null,
    name: conversation.name ?? null,
    unread: conversation.unread,
    messages,
  };
  notifiableConversations.set(conversation, made);
  return made;
}

function browserPorts(
  preferences: NotificationPreferencesStore,
  open: (sessionId: string, messageId: string) => void,
): NotifierPorts {
  return {
    inShell: false,
    preferences: preferences.getSnapshot,
    setBadge: () => {},
    requestAttention: () => {},
    show: (request) => {
      if (typeof Notification === "undefined" || Notification.permission !== "granted") return;
      try {
        const shown = new Notification(request.title, {
          body: request.body,
          tag: `tamsu-message-${request.messageId}`,
          silent: !request.sound,
        });
        shown.onclick = () => open(request.sessionId, request.messageId);
      } catch {
        // no alert is better than an error
      }
    },
    now: () => Date.now(),
  };
}

// How far the transcript (or the open thread of that root) is from its end.
function distanceFromEnd(threadRootId: string | null): number | null {
  const thread = threadRootId
    ? document.querySelector<HTMLElement>(`[data-thread-root-id="${CSS.escape(threadRootId)}"] .tamsu-thread-scroller`)
    : null;
  const element = thread ?? document.querySelector<HTMLElement>(".tamsu-transcript");
  if (!element) return null;
  return element.scrollHeight - element.scrollTop - element.clientHeight;
}

function useWindowFocus() {
  const focused = useRef(
    typeof document !== "undefined" ? document.hasFocus() && document.visibilityState === "visible" : false,
  );
  useEffect(() => {
    const update = () => {
      focused.current = document.hasFocus() && document.visibilityState === "visible";
    };
    window.addEventListener("focus", update);
    window.addEventListener("blur", update);
    document.addEventListener("visibilitychange", update);
    return () => {
      window.removeEventListener("focus", update);
      window.removeEventListener("blur", update);
      document.removeEventListener("visibilitychange", update);
    };
  }, []);
  return focused;
}

export function NotifierPiece({ workspace, ports: given }: WorkspacePageProps & { ports?: NotifierPorts }) {
  const shell = isDesktopShell();
  const open = useRef(workspace?.openSession);
  open.current = workspace?.openSession;
  const { notificationPreferences } = useWindowState();
  const notifier = useMemo(
    () =>
      new MessageNotifier(
        given ??
          (shell
            ? nativeNotifierPorts(notificationPreferences)
            : browserPorts(notificationPreferences, (s, m) => open.current?.(s, m))),
      ),
    [given, shell, notificationPreferences],
  );
  const focused = useWindowFocus();
  const finished = useRef(new Set<string>());

  useEffect(() => {
    if (!shell) return;
    return listenDesktopEvent<{ sessionId?: string; messageId?: string }>(MESSAGE_NOTIFICATION_OPENED, (payload) => {
      if (payload?.sessionId && payload.messageId) open.current?.(payload.sessionId, payload.messageId);
    });
  }, [shell]);

  useEffect(() => {
    if (!workspace) return;
    notifier.badge(workspace.totalUnread);
  }, [notifier, workspace?.totalUnread, workspace]);

  useEffect(() => {
    if (!workspace) return;
    const view: LookingAt = {
      focused: focused.current,
      page: workspace.nav,
      activeConversationKey: workspace.activeCanonicalSessionId,
      distanceFromEnd,
    };
    notifier.update(workspace.conversations.map(notifiableOf), workspace.ready, view);
  }, [notifier, workspace, workspace?.conversations, focused]);

  // A turn that ends in a session shown nowhere in the list is a background session.
  useEffect(() => {
    if (!workspace || !shell) return;
    const listed = new Set(workspace.conversations.flatMap((c) => [c.id, c.canonicalSessionId ?? c.id]));
    for (const [sessionId, turn] of workspace.liveTurns) {
      if (!turn.completed || finished.current.has(turn.id) || listed.has(sessionId)) continue;
      finished.current.add(turn.id);
      notifyBackgroundSession(
        { id: turn.id, sessionId, status: turn.status },
        nativeNotifierPorts(notificationPreferences),
      );
    }
  }, [workspace, workspace?.liveTurns, shell, notificationPreferences]);
  return null;
}
