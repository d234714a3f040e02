// The workspace store's session actions: rename, remove, archive and restore, a session's flags, and the actions
// on a whole group space.
import type { CanonicalState } from "../transcript/canonical";
import type { DesktopChatState } from "../chats/chatState";
import { DRAFT_LOCAL_CHAT, type ChatConversation } from "../chats/conversation";
import { isCloudHeldId, type SessionFlag } from "./cloudChatStore";
import type { GroupSendInput } from "../groups/groupSend";
import { catalogOf, errorText } from "./workspaceCore";
import { WorkspaceSelection } from "./workspaceSelection";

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

export abstract class WorkspaceSessionActions extends WorkspaceSelection {
  /**
   * Renames through the canonical store first; a group channel also gets its status row and, when
   * other members have cloud accounts, the "session-title-update" to them.
   */
  async renameSession(id: string, rawTitle: string): Promise<void> {
    const title = rawTitle.trim();
    if (!title) return;
    this.update({ error: null });
    const conversation = this.snapshot.conversations.find((c) => c.id === id || c.canonicalSessionId === id);
    const sessionId = conversation?.canonicalSessionId ?? id;
    const desktopSession = this.snapshot.chatState?.sessions.some((session) => session.id === id) ?? false;
    const group = conversation?.type === "group";
    const human = this.catalog?.profile?.humanIdentityId || this.ports.humanIdentityId || "";
    try {
      if (this.ports.inDesktopShell && !id.startsWith("draft:")) {
        try {
          const state = await this.ports.invoke<CanonicalState | null>("desktop_canonical_rename_session", {
            request: { sessionId, title, requestedByIdentityId: human },
          });
          if (state && Array.isArray(state.sessions)) this.catalog = catalogOf(state);
        } catch (error) {
          // A desktop chat the store has not mirrored yet is still renamed in the desktop.
          if (!desktopSession || !errorText(error, "").startsWith("Session not found")) throw error;
        }
        if (group) await this.appendTitleStatus(sessionId, title, human);
      }
      if (desktopSession || !this.ports.inDesktopShell) {
        const state = await this.ports.invoke<DesktopChatState>("desktop_chat_rename_session", { sessionId: id, name: title });
        this.takeState(state);
        this.update({ chatState: state });
      } else {
        const state = await this.ports.invoke<DesktopChatState>("desktop_chat_state", { activeSessionId: this.snapshot.activeConvId.startsWith("draft:") ? null : this.snapshot.activeConvId || null });
        this.takeState(state);
        this.update({ chatState: state });
      }
    } catch (error) {
      this.fail(error, "Unable to rename session");
      void this.refreshCatalog();
      return;
    }
    if (group && conversation) await this.sendTitleUpdate(conversation, title);
  }

  /** The viewer's display name for status rows, else "Someone". */
  actorName(): string {
    return this.catalog?.profile?.displayName?.trim() || "Someone";
  }

  private async appendTitleStatus(sessionId: string, title: string, human: string): Promise<void> {
    const at = this.now();
    const actor = this.actorName();
    try {
      await this.ports.invoke("desktop_canonical_append_message", {
        request: {
          id: `msg:session-title:${this.uuid()}`,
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
    const targets = people.filter((person) => person.id !== viewer).map(accountOf).filter(Boolean);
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
          .map((person) => ({ accountId: accountOf(person), displayName: person.name || accountOf(person), role: person.role === "admin" ? "admin" : "person" }))
          .filter((person) => person.accountId),
        sessionTitle: { title, titleSource: "manual", titleRevision: 1, titlePolicyVersion: 1, updatedAtMs: this.now(), updatedByAccountId: me },
      });
    } catch (error) {
      this.fail(`Session renamed, but hosted sync failed: ${errorText(error, "unknown error")}`, "Session renamed, but hosted sync failed");
    }
  }

  /** Removes a session from the list for good; the failure text goes back to the dialog. */
  async deleteSession(id: string): Promise<string | null> {
    if (!isCloudHeldId(id) || !this.cloud.available) return this.archiveInDesktop(id, "Unable to remove chat");
    this.update({ error: null });
    try {
      await this.cloud.remove(id);
    } catch (error) {
      this.fail(error, "Unable to remove chat");
      return errorText(error, "Unable to remove chat");
    }
    return this.archiveInDesktop(id, "Unable to remove chat");
  }

  /**
   * Hides a session in the cloud chat store, where a restore finds it again. Without the store the
   * desktop hides it by itself, which no restore undoes.
   */
  async archiveSession(id: string): Promise<string | null> {
    if (!this.cloud.available) {
      this.locallyHidden.add(id);
      return this.archiveInDesktop(id, "Unable to hide session");
    }
    this.update({ error: null });
    try {
      await this.cloud.setFlag(id, "hidden", true);
      this.update({ activeConvId: this.snapshot.activeConvId === id ? this.firstVisibleOtherThan(id) : this.snapshot.activeConvId });
      return null;
    } catch (error) {
      this.fail(error, "Unable to hide session");
      return errorText(error, "Unable to hide session");
    }
  }

  async restoreSession(id: string): Promise<void> {
    this.update({ error: null });
    try {
      if (this.cloud.available) await this.cloud.setFlag(id, "hidden", false);
      this.locallyHidden.delete(id);
      this.update({});
    } catch (error) {
      this.fail(error, "Unable to restore chat");
    }
  }

  /** Pins, mutes or marks a session unread (or read) in the cloud chat store. */
  async setSessionFlag(id: string, flag: Exclude<SessionFlag, "hidden">, on: boolean): Promise<void> {
    const failure: Record<typeof flag, [string, string]> = {
      pinned: ["Unable to pin chat", "Unable to unpin chat"],
      muted: ["Unable to mute chat", "Unable to unmute chat"],
      unread: ["Unable to mark chat unread", "Unable to mark chat read"],
    };
    this.update({ error: null });
    try {
      if (flag === "unread" && !on) await this.markRead(id);
      else await this.cloud.setFlag(id, flag, on);
      this.update({});
    } catch (error) {
      this.fail(error, failure[flag][on ? 0 : 1]);
    }
  }

  /**
   * An action on a whole space: pins belong to the group space, mute, read and archive to each of its
   * sessions (archive also flags the space). `spaceKey` is the rail key ("group:" + space id).
   */
  async groupAction(spaceKey: string, sessionIds: string[], action: GroupAction): Promise<void> {
    this.update({ error: null });
    const spaceId = spaceKey.replace(/^group:/, "");
    try {
      switch (action) {
        case "pin":
        case "unpin":
          await this.cloud.setGroupFlag(spaceId, "pinned", action === "pin");
          break;
        case "mute":
        case "unmute":
          for (const id of sessionIds) await this.cloud.setFlag(id, "muted", action === "mute");
          break;
        case "archive":
        case "restore":
          await this.cloud.setGroupFlag(spaceId, "hidden", action === "archive").catch((error) => console.warn("[cloud-group-visibility]", errorText(error, "")));
          for (const id of sessionIds) await this.cloud.setFlag(id, "hidden", action === "archive");
          if (action === "archive" && sessionIds.includes(this.snapshot.activeConvId)) {
            this.update({ activeConvId: this.snapshot.conversations.find((c) => !sessionIds.includes(c.id) && !c.archived)?.id ?? DRAFT_LOCAL_CHAT });
          }
          break;
        case "read":
          for (const id of sessionIds) await this.markRead(id);
          break;
      }
      this.update({});
    } catch (error) {
      this.update({});
      this.fail(error, GROUP_FAILURE[action]);
    }
  }

  /** After joining a group: the cloud messages are pulled (by `pull`), the catalogue reloaded and the group's first session shown. */
  async openJoinedGroup(spaceId: string, pull: () => Promise<unknown>): Promise<void> {
    const id = spaceId.replace(/^group:/, "");
    try {
      await pull();
      await this.refreshCatalog();
      const first = this.snapshot.conversations
        .filter((c) => c.participantSpaceId === id || c.id === id || c.id === `session:group:${id}`)
        .sort((a, b) => b.updatedAtMs - a.updatedAtMs)[0];
      if (!first) throw new Error("not listed yet");
      this.setNav("chats");
      await this.select(first.id);
    } catch {
      this.fail("The group joined, but Tamsu could not open it yet.", "The group joined, but Tamsu could not open it yet.");
    }
  }

  private firstVisibleOtherThan(id: string): string {
    return this.snapshot.conversations.find((conversation) => conversation.id !== id && !conversation.archived)?.id ?? DRAFT_LOCAL_CHAT;
  }

  private async archiveInDesktop(id: string, failureText: string): Promise<string | null> {
    this.update({ error: null });
    const shownBefore = this.snapshot.activeConvId === id;
    try {
      const state = await this.ports.invoke<DesktopChatState>("desktop_chat_archive_session", {
        sessionId: id,
        activeSessionId: this.snapshot.activeConvId.startsWith("draft:") ? null : this.snapshot.activeConvId,
      });
      this.transcripts.delete(id);
      this.takeState(state);
      const next = shownBefore ? state.sessions.find((session) => session.id !== id)?.id ?? DRAFT_LOCAL_CHAT : this.snapshot.activeConvId;
      this.update({ chatState: state, activeConvId: shownBefore && state.activeSessionId && state.activeSessionId !== id ? state.activeSessionId : next });
      return null;
    } catch (error) {
      const message = errorText(error, failureText);
      this.fail(error, failureText);
      return message.startsWith("Session not found") ? null : message;
    }
  }

  /** Sends a group control message to the other members through the cloud chat. */
  async sendGroupControl(input: GroupSendInput): Promise<void> {
    if (!this.ports.sendGroupControl) throw new Error("Cloud chat sync is not running.");
    await this.ports.sendGroupControl(input);
  }
}
