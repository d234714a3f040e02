// Alerts for new messages: the badge of the unread count, one attention
// request while in the background, and one notification per new message the
// user is not looking at; and the alert of a background session that ended.
import { desktopCommand } from "../bridge/commands";
import { invokeDirect } from "../bridge/desktop";
import type { NotificationPreferences, NotificationPreferencesStore } from "./preferences";
import {
  alertText,
  backgroundSessionTitle,
  notificationCandidates,
  notificationSnapshot,
  readPresentedIds,
  rememberPresentedIds,
  userIsLookingAt,
  type LookingAt,
  type NotifiableConversation,
  type NotificationSnapshot,
} from "./rules";

export interface NotifierPorts {
  inShell: boolean;
  preferences(): NotificationPreferences;
  setBadge(count: number | null): void;
  requestAttention(): void;
  show(request: { title: string; body: string; sound: boolean; sessionId: string; messageId: string }): void;
  now(): number;
}

export const nativeNotifierPorts = (preferences: NotificationPreferencesStore): NotifierPorts => ({
  inShell: true,
  preferences: preferences.getSnapshot,
  setBadge: (count) =>
    void invokeDirect("plugin:window|set_badge_count", { label: "main", value: count ?? undefined }).catch(() => {}),
  requestAttention: () =>
    void invokeDirect("plugin:window|request_user_attention", { label: "main", value: 2 }).catch(() => {}),
  show: (request) => void desktopCommand("desktop_show_message_notification", { request }).catch(() => {}),
  now: () => Date.now(),
});

const BOUNCE_SPACING_MS = 2000;

export class MessageNotifier {
  private snapshot: NotificationSnapshot | null = null;
  private lastBounce = -Infinity;
  private lastBadge: number | null | undefined = undefined;
  constructor(private ports: NotifierPorts) {}

  badge(totalUnread: number) {
    const count = this.ports.preferences().badge && totalUnread > 0 ? totalUnread : null;
    if (count === this.lastBadge) return;
    this.lastBadge = count;
    this.ports.setBadge(count);
  }

  update(conversations: NotifiableConversation[], attentionReady: boolean, view: LookingAt) {
    const previous = this.snapshot;
    this.snapshot = notificationSnapshot(conversations);
    if (!attentionReady || !previous) return;
    const preferences = this.ports.preferences();
    const found = notificationCandidates(previous, conversations);
    if (!found.length || !preferences.messages) return;
    const presented = new Set(readPresentedIds());
    const fresh = found.filter((c) => !presented.has(c.eventId) && !userIsLookingAt(c, view));
    if (!fresh.length) return;
    rememberPresentedIds(fresh.map((c) => c.eventId));
    if (preferences.dockBounce && !view.focused && this.ports.now() - this.lastBounce >= BOUNCE_SPACING_MS) {
      this.lastBounce = this.ports.now();
      this.ports.requestAttention();
    }
    for (const candidate of fresh) {
      const { title, body } = alertText(candidate, preferences.previews);
      this.ports.show({
        title,
        body,
        sound: preferences.sound,
        sessionId: candidate.conversationKey,
        messageId: candidate.messageId,
      });
    }
  }
}

export function notifyBackgroundSession(
  turn: { id: string; sessionId: string; status: string; transcriptEntryId?: string | null },
  ports: Pick<NotifierPorts, "preferences" | "show">,
) {
  if (typeof document !== "undefined" && document.visibilityState === "visible") return;
  const preferences = ports.preferences();
  if (!preferences.messages) return;
  ports.show({
    title: backgroundSessionTitle(turn.status),
    body: "Open Tamsu to review the update.",
    sound: preferences.sound,
    sessionId: turn.sessionId,
    messageId: turn.transcriptEntryId || turn.id,
  });
}
