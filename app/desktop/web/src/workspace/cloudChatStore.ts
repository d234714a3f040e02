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
