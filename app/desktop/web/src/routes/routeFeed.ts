// The `agent-model-change` messages the route map is rebuilt from: the
// account's own cloud messages as the chat sync applies them, and the local
// store's copies as their pages load. Each is kept once per message id, under
// the session id of the account's own agent conversation, so that a cloud
// message, its canonical copy and the shown conversation meet on one key.
import { DIRECT_PREFIX, decodeEnvelope } from "../envelopes/codec";
import { conversationKey, readConversationKey } from "../chats/keys";
import type { LocalMessage } from "../sync/wire";
import type { CanonicalMessage } from "../transcript/canonical";
import {
  routeFromCanonicalContent,
  routeFromCloudBody,
  type CanonicalRouteMessage,
  type CloudRouteMessage,
} from "./agentRoutes";

export const ROUTE_KIND = "agent-model-change";

/** The id the route map keys a session of the account by: its own agent conversation's key. */
export function routeSessionId(sessionId: string, accountId: string): string {
  const id = sessionId.trim();
  if (
    !id ||
    id.startsWith("cloud-agent:") ||
    id.startsWith("session:direct-person:") ||
    id.startsWith("session:group:") ||
    id.startsWith("draft:")
  )
    return id;
  if (readConversationKey(id)) return id;
  return conversationKey(accountId, "agent", id);
}

/** The route map's id of a shown conversation: its key when it has one, else its canonical session. */
export function conversationRouteId(
  conversation: { id: string; canonicalSessionId?: string | null },
  accountId: string,
): string {
  if (readConversationKey(conversation.id)) return conversation.id;
  return routeSessionId(conversation.canonicalSessionId || conversation.id, accountId);
}

/** The cloud session a route message goes to: the session inside a conversation key, else the id. */
export function cloudSessionOf(sessionId: string): string {
  return readConversationKey(sessionId)?.sessionId ?? sessionId;
}

const timeOf = (text: string | null | undefined) => {
  const t = Date.parse(text ?? "");
  return Number.isFinite(t) ? t : 0;
};

export class RouteFeed {
  private readonly cloud = new Map<string, CloudRouteMessage>();
  private readonly canonical = new Map<string, CanonicalRouteMessage>();
  private cloudList: CloudRouteMessage[] = [];
  private canonicalList: CanonicalRouteMessage[] = [];
  private dirty = false;

  constructor(private readonly accountId: string) {}

  /** Takes the account's own route messages (also those in its person chats and groups); true when one was new or changed. */
  addCloud(messages: readonly LocalMessage[]): boolean {
    let changed = false;
    for (const m of messages) {
      if (m.messageKind !== ROUTE_KIND || m.fromAccountId !== this.accountId || m.deletedAt) continue;
      const route = routeFromCloudBody(
        decodeEnvelope(DIRECT_PREFIX, m.body),
        decodeEnvelope(DIRECT_PREFIX, m.body) ? null : m.body,
      );
      if (!route) continue;
      const seen = this.cloud.get(m.messageId);
      const entry: CloudRouteMessage = {
        sessionId: routeSessionId(m.sessionId, this.accountId),
        conversationSequence:
          Number.isFinite(m.conversationSequence) && m.conversationSequence > 0 ? m.conversationSequence : null,
        createdAtMs: timeOf(m.createdAt),
        messageId: m.messageId,
        route,
      };
      if (
        seen &&
        seen.conversationSequence === entry.conversationSequence &&
        JSON.stringify(seen.route) === JSON.stringify(route)
      )
        continue;
      this.cloud.set(m.messageId, entry);
      changed = true;
    }
    if (changed) this.dirty = true;
    return changed;
  }

  addCanonical(messages: readonly CanonicalMessage[]): boolean {
    let changed = false;
    for (const m of messages) {
      if (m.messageKind !== ROUTE_KIND) continue;
      const route = routeFromCanonicalContent(m.content, m.contentText);
      if (!route) continue;
      const seen = this.canonical.get(m.id);
      if (seen && seen.sequence === m.sequenceNum && seen.updatedAtMs === (m.updatedAtMs ?? m.createdAtMs)) continue;
      this.canonical.set(m.id, {
        sessionId: routeSessionId(m.sessionId, this.accountId),
        sequence: m.sequenceNum,
        updatedAtMs: m.updatedAtMs ?? m.createdAtMs,
        route,
      });
      changed = true;
    }
    if (changed) this.dirty = true;
    return changed;
  }

  lists(): { canonical: readonly CanonicalRouteMessage[]; cloud: readonly CloudRouteMessage[] } {
    if (this.dirty) {
      this.cloudList = [...this.cloud.values()];
      this.canonicalList = [...this.canonical.values()];
      this.dirty = false;
    }
    return { canonical: this.canonicalList, cloud: this.cloudList };
  }
}
