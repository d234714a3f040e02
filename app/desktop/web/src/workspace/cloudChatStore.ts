// The account's chat flags kept by the cloud (hidden, pinned, muted, marked unread, deleted), as the
// session rail reads and changes them. Lists come from the visibility snapshot; a change is applied
// here only once the cloud took it.
export type SessionFlag = "hidden" | "pinned" | "muted" | "unread";

export interface VisibilityLists {
  hiddenSessionIds: string[];
  deletedSessionIds: string[];
  unreadSessionIds: string[];
  pinnedSessionIds: string[];
  mutedSessionIds: string[];
  pinnedGroupSpaceIds: string[];
}

export interface CloudChatPort {
  visibility(): Promise<VisibilityLists>;
  setFlag(sessionId: string, flag: SessionFlag, on: boolean): Promise<void>;
  removeSession(sessionId: string): Promise<void>;
  groupFlag?(groupSpaceId: string, flag: "pinned" | "muted" | "hidden", on: boolean): Promise<void>;
  // Moves the account's read mark of a cloud conversation to its end.
  markRead?(sessionId: string): Promise<void>;
}

// The sync stream's session events and the list each one changes.
const EVENT_LISTS: Record<string, [keyof VisibilityLists, boolean]> = {
  "session.hidden": ["hiddenSessionIds", true],
  "session.unhidden": ["hiddenSessionIds", false],
  "session.deleted": ["deletedSessionIds", true],
  "session.pinned": ["pinnedSessionIds", true],
  "session.unpinned": ["pinnedSessionIds", false],
  "session.muted": ["mutedSessionIds", true],
  "session.unmuted": ["mutedSessionIds", false],
  "session.marked_unread": ["unreadSessionIds", true],
  "session.unmarked_unread": ["unreadSessionIds", false],
  "group_space.pinned": ["pinnedGroupSpaceIds", true],
  "group_space.unpinned": ["pinnedGroupSpaceIds", false],
};
const LIST_KEYS: Array<keyof VisibilityLists> = [
  "hiddenSessionIds",
  "deletedSessionIds",
  "unreadSessionIds",
  "pinnedSessionIds",
  "mutedSessionIds",
  "pinnedGroupSpaceIds",
];

export interface VisibilityEvent {
  eventType: string;
  payload: Record<string, unknown>;
}

export interface SessionFlags {
  hidden: boolean;
  deleted: boolean;
  pinned: boolean;
  muted: boolean;
  unread: boolean;
}

const LIST_OF: Record<SessionFlag, keyof VisibilityLists> = {
  hidden: "hiddenSessionIds",
  pinned: "pinnedSessionIds",
  muted: "mutedSessionIds",
  unread: "unreadSessionIds",
};

/** Ids that live in the cloud chat store rather than only on this desktop. */
export function isCloudHeldId(id: string, metadata?: { cloudSelfAgentSession?: unknown } | null): boolean {
  return id.startsWith("session:") || id.startsWith("bridge:cloud:") || metadata?.cloudSelfAgentSession === true;
}

export class CloudChatStore {
  private lists = new Map<keyof VisibilityLists, Set<string>>();
  private version = 0;

  constructor(private readonly port: CloudChatPort | null) {}

  get available(): boolean {
    return this.port !== null;
  }

  /** Changes with every change of a list, so views can tell a new snapshot from an old one. */
  get revision(): number {
    return this.version;
  }

  async load(): Promise<void> {
    if (!this.port) return;
    const lists = await this.port.visibility();
    this.lists = new Map(Object.entries(lists).map(([key, ids]) => [key as keyof VisibilityLists, new Set(ids)]));
    this.version += 1;
  }

  /** Folds the sync stream's session events in; true when a list changed. */
  applyEvents(events: readonly VisibilityEvent[]): boolean {
    let changed = false;
    for (const event of events) {
      if (event.eventType === "session.visibility.snapshot") {
        const lists = (event.payload.visibility ?? {}) as Partial<Record<keyof VisibilityLists, unknown>>;
        for (const key of LIST_KEYS) {
          const ids = new Set(
            Array.isArray(lists[key])
              ? (lists[key] as unknown[]).filter((id): id is string => typeof id === "string")
              : [],
          );
          const had = this.lists.get(key) ?? new Set<string>();
          // Each sync's snapshot mostly repeats the lists held: only a difference is a change.
          if (ids.size === had.size && [...ids].every((id) => had.has(id))) continue;
          this.lists.set(key, ids);
          changed = true;
        }
        continue;
      }
      const rule = EVENT_LISTS[event.eventType];
      const id = event.payload.sessionId ?? event.payload.groupSpaceId;
      if (!rule || typeof id !== "string" || !id) continue;
      const list = new Set(this.lists.get(rule[0]) ?? []);
      if (list.has(id) === rule[1]) continue;
      if (rule[1]) list.add(id);
      else list.delete(id);
      this.lists.set(rule[0], list);
      changed = true;
    }
    if (changed) this.version += 1;
    return changed;
  }

  /** The pinned group spaces as rail keys ("group:" + space id). */
  pinnedGroupKeys(): Set<string> {
    return new Set([...(this.lists.get("pinnedGroupSpaceIds") ?? [])].map((id) => `group:${id}`));
  }

  async markRead(sessionId: string): Promise<void> {
    await this.port?.markRead?.(sessionId);
  }

  /** A flag of a whole group space; pins live in the space's own list. */
  async setGroupFlag(groupSpaceId: string, flag: "pinned" | "muted" | "hidden", on: boolean): Promise<void> {
    if (!this.port?.groupFlag) throw new Error("The cloud chat store is unavailable.");
    const id = groupSpaceId.replace(/^group:/, "");
    await this.port.groupFlag(id, flag, on);
    if (flag !== "pinned") return;
    const list = new Set(this.lists.get("pinnedGroupSpaceIds") ?? []);
    if (on) list.add(id);
    else list.delete(id);
    this.lists.set("pinnedGroupSpaceIds", list);
    this.version += 1;
  }

  private has(list: keyof VisibilityLists, id: string): boolean {
    return this.lists.get(list)?.has(id) ?? false;
  }

  flagsOf(id: string): SessionFlags {
    return {
      hidden: this.has("hiddenSessionIds", id),
      deleted: this.has("deletedSessionIds", id),
      pinned: this.has("pinnedSessionIds", id),
      muted: this.has("mutedSessionIds", id),
      unread: this.has("unreadSessionIds", id),
    };
  }

  async setFlag(id: string, flag: SessionFlag, on: boolean): Promise<void> {
    if (!this.port) throw new Error("The cloud chat store is unavailable.");
    await this.port.setFlag(id, flag, on);
    const key = LIST_OF[flag];
    const list = new Set(this.lists.get(key) ?? []);
    if (on) list.add(id);
    else list.delete(id);
    this.lists.set(key, list);
    this.version += 1;
  }

  async remove(id: string): Promise<void> {
    if (!this.port) throw new Error("The cloud chat store is unavailable.");
    await this.port.removeSession(id);
    const deleted = new Set(this.lists.get("deletedSessionIds") ?? []);
    deleted.add(id);
    this.lists.set("deletedSessionIds", deleted);
    this.version += 1;
  }
}
