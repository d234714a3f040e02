// The workspace store's session actions: rename, remove, archive and restore, a session's flags, and the actions
// on a whole group space.
import type { WorkspaceLoading } from "./workspaceLoading";
import type { WorkspacePorts } from "./workspacePorts";
import type { WorkspaceSelection } from "./workspaceSelection";
import type { CanonicalState } from "../transcript/canonical";
import type { DesktopChatState } from "../chats/chatState";
import { DRAFT_LOCAL_CHAT, type ChatConversation } from "../chats/conversation";
import { isCloudHeldId, type SessionFlag } from "./cloudChatStore";
import type { GroupSendInput } from "../groups/groupSend";
import { catalogOf, errorText, type WorkspaceCore } from "./workspaceCore";

export type GroupAction = "pin" | "unpin" | "read" | "mute" | "unmute" | "archive" | "restore";

const GROUP_FAILURE: Record<GroupAction, string> = {
  pin: "Unable to pin group",
  unpin: "Unable to unpin group",
  read: "Unable to mark group read",
  mute: "Unable to mute group",
  unmute: "Unable to unmute group",
  archive: "Unable to archive group",
  restore: "Unable to restore group",
};

export class WorkspaceSessionActions {
  constructor(
    private readonly core: WorkspaceCore,
    private readonly ports: WorkspacePorts,
    private readonly loading: WorkspaceLoading,
    private readonly selection: WorkspaceSelection,
  ) {}

  /**
   * Renames through the canonical store first; a group channel also gets its status row and, when
   * other members have cloud accounts, the "session-title-update" to them.
   */
  async renameSession(id: string, rawTitle: string): Promise<void> {
    const title = rawTitle.trim();
    if (!title) return;
    this.core.update({ error: null });
    const conversation = this.core.snapshot.conversations.find((c) => c.id === id || c.canonicalSessionId === id);
    const sessionId = conversation?.canonicalSessionId ?? id;
    const desktopSession = this.core.snapshot.chatState?.sessions.some((session) => session.id === id) ?? false;
    const group = conversation?.type === "group";
    const human = this.core.catalog?.profile?.humanIdentityId || this.ports.humanIdentityId || "";
    try {
      if (this.ports.inDesktopShell && !id.startsWith("draft:")) {
        try {
          const state = await this.ports.invoke<CanonicalState | null>("desktop_canonical_rename_session", {
            request: { sessionId, title, requestedByIdentityId: human },
          });
          if (state && Array.isArray(state.sessions)) this.core.catalog = catalogOf(state);
        } catch (error) {
          // A desktop chat the store has not mirrored yet is still renamed in the desktop.
          if (!desktopSession || !errorText(error, "").startsWith("Session not found")) throw error;
        }
        if (group) await this.appendTitleStatus(sessionId, title, human);
      }
      if (desktopSession || !this.ports.inDesktopShell) {
        const state = await this.ports.invoke<DesktopChatState>("desktop_chat_rename_session", {
          sessionId: id,
          name: title,
        });
        this.core.takeState(state);
        this.core.update({ chatState: state });
      } else {
        const state = await this.ports.invoke<DesktopChatState>("desktop_chat_state", {
          activeSessionId: this.core.snapshot.activeConvId.startsWith("draft:")
            ? null
            : this.core.snapshot.activeConvId || null,
        });
        this.core.takeState(state);
        this.core.update({ chatState: state });
      }
    } catch (error) {
      this.core.fail(error, "Unable to rename session");
      void this.loading.refreshCatalog();
      return;
    }
    if (group && conversation) await this.sendTitleUpdate(conversation, title);
  }

  /** The viewer's display name for status rows, else "Someone". */
  actorName(): string {
    return this.core.catalog?.profile?.displayName?.trim() || "Someone";
  }

  private async appendTitleStatus(sessionId: string, title: string, human: string): Promise<void> {
    const at = this.core.now();
    const actor = this.actorName();
    try {
      await this.ports.invoke("desktop_canonical_append_message", {
        request: {
          id: `msg:session-title:${this.core.uuid()}`,
          sessionId,
          senderIdentityId: human,
          senderRole: "system",
          messageKind: "status",
          contentText: `${actor} changed the channel name to ${title}`,
          content: { kind: "session-title-update", scope: "session", title, actorDisplayName: actor },
          createdAtMs: at,
          parentMessageId: null,
          status: "complete",
          sourceTransport: "desktop-local-session-update",
          sourceEventId: `desktop-local-session-update:${sessionId}:session:${at}`,
        },
      });
    } catch (error) {
      console.warn("[session-rename] status row not saved", errorText(error, ""));
    }
  }

  /** The renamed channel's title for the other members with cloud accounts; a failure keeps the rename. */
  private async sendTitleUpdate(conversation: ChatConversation, title: string): Promise<void> {
    const viewer = this.ports.humanIdentityId ?? "";
    const accountOf = (identity: { id: string; humanId?: string | null }) => {
      const raw = identity.id.startsWith("human:") ? identity.id.slice("human:".length) : (identity.humanId ?? "");
      return raw.startsWith("acct_") ? raw : "";
    };
    const people = (conversation.canonicalParticipants ?? []).filter((person) => person.kind === "human");
    const targets = people
      .filter((person) => person.id !== viewer)
      .map(accountOf)
      .filter(Boolean);
    const me = viewer.startsWith("human:") ? viewer.slice("human:".length) : "";
    if (!targets.length || !me || !this.ports.sendGroupControl) return;
    const sessionId = conversation.canonicalSessionId ?? conversation.id;
    const spaceId = conversation.participantSpaceId || sessionId;
    const creator = conversation.groupCreatorIdentityId ?? "";
    try {
      await this.ports.sendGroupControl({
        kind: "session-title-update",
        groupId: sessionId,
        groupSpaceId: spaceId,
        groupTitle: conversation.customGroupName ?? null,
        createdByAccountId: creator.startsWith("human:") ? creator.slice("human:".length) : me,
        targetAccountIds: targets,
        participants: people
          .map((person) => ({
            accountId: accountOf(person),
            displayName: person.name || accountOf(person),
            role: person.role === "admin" ? "admin" : "person",
          }))
          .filter((person) => person.accountId),
        sessionTitle: {
          title,
          titleSource: "manual",
          titleRevision: 1,
          titlePolicyVersion: 1,
          updatedAtMs: this.core.now(),
          updatedByAccountId: me,
        },
      });
    } catch (error) {
      this.core.fail(
        `Session renamed, but hosted sync failed: ${errorText(error, "unknown error")}`,
        "Session renamed, but hosted sync failed",
      );
    }
  }

  /** Removes a session from the list for good; the failure text goes back to the dialog. */
  async deleteSession(id: string): Promise<string | null> {
    if (!isCloudHeldId(id) || !this.core.cloud.available) return this.archiveInDesktop(id, "Unable to remove chat");
    this.core.update({ error: null });
    try {
      await this.core.cloud.remove(id);
    } catch (error) {
      this.core.fail(error, "Unable to remove chat");
      return errorText(error, "Unable to remove chat");
    }
    return this.archiveInDesktop(id, "Unable to remove chat");
  }

  /**
   * Hides a session in the cloud chat store, where a restore finds it again. Without the store the
   * desktop hides it by itself, which no restore undoes.
   */
  async archiveSession(id: string): Promise<string | null> {
    if (!this.core.cloud.available) {
      this.core.locallyHidden.add(id);
      return this.archiveInDesktop(id, "Unable to hide session");
    }
    this.core.update({ error: null });
    try {
      await this.core.cloud.setFlag(id, "hidden", true);
      this.core.update({
        activeConvId:
          this.core.snapshot.activeConvId === id ? this.firstVisibleOtherThan(id) : this.core.snapshot.activeConvId,
      });
      return null;
    } catch (error) {
      this.core.fail(error, "Unable to hide session");
      return errorText(error, "Unable to hide session");
    }
  }

  async restoreSession(id: string): Promise<void> {
    this.core.update({ error: null });
    try {
      if (this.core.cloud.available) await this.core.cloud.setFlag(id, "hidden", false);
      this.core.locallyHidden.delete(id);
      this.core.update({});
    } catch (error) {
      this.core.fail(error, "Unable to restore chat");
    }
  }

  /** Pins, mutes or marks a session unread (or read) in the cloud chat store. */
  async setSessionFlag(id: string, flag: Exclude<SessionFlag, "hidden">, on: boolean): Promise<void> {
    const failure: Record<typeof flag, [string, string]> = {
      pinned: ["Unable to pin chat", "Unable to unpin chat"],
      muted: ["Unable to mute chat", "Unable to unmute chat"],
      unread: ["Unable to mark chat unread", "Unable to mark chat read"],
    };
    this.core.update({ error: null });
    try {
      if (flag === "unread" && !on) await this.selection.markRead(id);
      else await this.core.cloud.setFlag(id, flag, on);
      this.core.update({});
    } catch (error) {
      this.core.fail(error, failure[flag][on ? 0 : 1]);
    }
  }

  /**
   * An action on a whole space: pins belong to the group space, mute, read and archive to each of its
   * sessions (archive also flags the space). `spaceKey` is the rail key ("group:" + space id).
   */
  async groupAction(spaceKey: string, sessionIds: string[], action: GroupAction): Promise<void> {
    this.core.update({ error: null });
    const spaceId = spaceKey.replace(/^group:/, "");
    try {
      switch (action) {
        case "pin":
        case "unpin":
          await this.core.cloud.setGroupFlag(spaceId, "pinned", action === "pin");
          break;
        case "mute":
        case "unmute":
          for (const id of sessionIds) await this.core.cloud.setFlag(id, "muted", action === "mute");
          break;
        case "archive":
        case "restore":
          await this.core.cloud
            .setGroupFlag(spaceId, "hidden", action === "archive")
            .catch((error) => console.warn("[cloud-group-visibility]", errorText(error, "")));
          for (const id of sessionIds) await this.core.cloud.setFlag(id, "hidden", action === "archive");
          if (action === "archive" && sessionIds.includes(this.core.snapshot.activeConvId)) {
            this.core.update({
              activeConvId:
                this.core.snapshot.conversations.find((c) => !sessionIds.includes(c.id) && !c.archived)?.id ??
                DRAFT_LOCAL_CHAT,
            });
          }
          break;
        case "read":
          for (const id of sessionIds) await this.selection.markRead(id);
          break;
      }
      this.core.update({});
    } catch (error) {
      this.core.update({});
      this.core.fail(error, GROUP_FAILURE[action]);
    }
  }

  /** After joining a group: the cloud messages are pulled (by `pull`), the catalogue reloaded and the group's first session shown. */
  async openJoinedGroup(spaceId: string, pull: () => Promise<unknown>): Promise<void> {
    const id = spaceId.replace(/^group:/, "");
    try {
      await pull();
      await this.loading.refreshCatalog();
      const first = this.core.snapshot.conversations
        .filter((c) => c.participantSpaceId === id || c.id === id || c.id === `session:group:${id}`)
        .sort((a, b) => b.updatedAtMs - a.updatedAtMs)[0];
      if (!first) throw new Error("not listed yet");
      this.selection.setNav("chats");
      await this.selection.select(first.id);
    } catch {
      this.core.fail(
        "The group joined, but Tamsu could not open it yet.",
        "The group joined, but Tamsu could not open it yet.",
      );
    }
  }

  private firstVisibleOtherThan(id: string): string {
    return (
      this.core.snapshot.conversations.find((conversation) => conversation.id !== id && !conversation.archived)?.id ??
      DRAFT_LOCAL_CHAT
    );
  }

  private async archiveInDesktop(id: string, failureText: string): Promise<string | null> {
    this.core.update({ error: null });
    const shownBefore = this.core.snapshot.activeConvId === id;
    try {
      const state = await this.ports.invoke<DesktopChatState>("desktop_chat_archive_session", {
        sessionId: id,
        activeSessionId: this.core.snapshot.activeConvId.startsWith("draft:") ? null : this.core.snapshot.activeConvId,
      });
      this.core.transcripts.delete(id);
      this.core.takeState(state);
      const next = shownBefore
        ? (state.sessions.find((session) => session.id !== id)?.id ?? DRAFT_LOCAL_CHAT)
        : this.core.snapshot.activeConvId;
      this.core.update({
        chatState: state,
        activeConvId:
          shownBefore && state.activeSessionId && state.activeSessionId !== id ? state.activeSessionId : next,
      });
      return null;
    } catch (error) {
      const message = errorText(error, failureText);
      this.core.fail(error, failureText);
      return message.startsWith("Session not found") ? null : message;
    }
  }

  /** Sends a group control message to the other members through the cloud chat. */
  async sendGroupControl(input: GroupSendInput): Promise<void> {
    if (!this.ports.sendGroupControl) throw new Error("Cloud chat sync is not running.");
    await this.ports.sendGroupControl(input);
  }
}
