// Pulls the account's chat stream until it is drained, hands every page to
// the back end, acknowledges delivery, backfills history, and decides when
// to pull: on request, on realtime notices, on focus, and on a timer.
import { desktopCommand } from "../bridge/commands";
import type { Json } from "../cloud/api";
import { cloudSessionStore } from "../cloud/sessionStore";
import type { Signal } from "../shared/store";
import type { InterfaceEvent, SyncPage } from "./engine";
import type { ChatSyncEngine } from "./engine";

export type RunMode = "bootstrap" | "full" | "diff";
export type Readiness = "pending" | "ready" | "error";

const RANK: Record<RunMode, number> = { diff: 0, full: 1, bootstrap: 2 };
// A run or two may fail on a bad moment of the network and the next one catch up; more in a row are shown.
const FAILED_RUNS_SHOWN = 2;

// The back end refuses a page that does not follow the position it stored: the stream went on without this
// cache (a page lost, a cursor of another device's making), so only a fresh snapshot can bring it back.
function refusedForPosition(error: unknown): boolean {
  const message = error instanceof Error ? error.message : String(error);
  return (
    message.startsWith("STREAM_SEQUENCE_GAP:") ||
    message.includes("Chat sync cursor does not match the applied event batch")
  );
}

function failureText(error: unknown): string {
  const message = error instanceof Error ? error.message : String(error);
  const cause = error instanceof Error && error.cause instanceof Error ? error.cause.message : "";
  return cause && cause !== message ? `${message} (${cause})` : message;
}
const visibilityKey = (accountId: string) => `tamsu.cloud.sessionVisibility.v1:${accountId}`;

/** What the sync hears of the account beside its chats, for the other parts of the window. */
export interface AccountNotices {
  /** Calls of the account's conversations changed: `{ accountId, calls }`. */
  readonly callsChanged: Signal<[change: unknown]>;
  /** The account's profile, as the cloud now holds it. */
  readonly profileUpdated: Signal<[account: Json]>;
  /** The agents these accounts share changed. */
  readonly agentDirectoryChanged: Signal<[ownerAccountIds: string[]]>;
  /** Another device was added to the account. */
  readonly newDevice: Signal<[accountId: string, deviceId: string]>;
}

export interface ControllerOptions {
  onEvents?: (events: InterfaceEvent[]) => void;
  notices?: AccountNotices;
  onReadiness?: (r: Readiness) => void;
  /** The sync has failed more than `FAILED_RUNS_SHOWN` runs in a row (what failed last), or works again (null). */
  onProblem?: (problem: string | null) => void;
  onCachedState?: (state: unknown) => void;
  log?: (line: string) => void;
}

function storedVisibility(accountId: string): Record<string, string[]> | null {
  try {
    const text = localStorage.getItem(visibilityKey(accountId));
    const value = text ? JSON.parse(text) : null;
    return value && value.snapshotVersion === 1 ? value : null;
  } catch {
    return null;
  }
}

// The device a "device.added" event names.
function addedDeviceId(payload: Json): string | null {
  const device = payload.device && typeof payload.device === "object" ? (payload.device as Json) : {};
  const id = payload.deviceId ?? payload.device_id ?? device.deviceId ?? device.id;
  return typeof id === "string" && id ? id : null;
}

const SESSION_LISTS: Record<string, [string, boolean]> = {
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

export function foldVisibility(
  stored: Record<string, string[]> | null,
  events: InterfaceEvent[],
): Record<string, unknown> {
  const lists: Record<string, Set<string>> = {};
  for (const key of [
    "hiddenSessionIds",
    "deletedSessionIds",
    "unreadSessionIds",
    "pinnedSessionIds",
    "mutedSessionIds",
    "pinnedGroupSpaceIds",
  ]) {
    lists[key] = new Set(stored?.[key] ?? []);
  }
  for (const e of events) {
    if (e.eventType === "session.visibility.snapshot") {
      const v = (e.payload.visibility ?? {}) as Record<string, string[]>;
      for (const key of Object.keys(lists)) lists[key] = new Set(v[key] ?? []);
      continue;
    }
    const rule = SESSION_LISTS[e.eventType];
    const id = (e.payload.sessionId ?? e.payload.groupSpaceId) as string | undefined;
    if (rule && typeof id === "string") {
      if (rule[1]) lists[rule[0]].add(id);
      else lists[rule[0]].delete(id);
    }
  }
  const out: Record<string, unknown> = { snapshotVersion: 1 };
  for (const [key, set] of Object.entries(lists)) out[key] = [...set];
  return out;
}

export class SyncController {
  readiness: Readiness = "pending";
  /** What made the last runs fail, once more than `FAILED_RUNS_SHOWN` failed in a row; null while the sync works. */
  problem: string | null = null;
  private failedRuns = 0;
  private generation = 0;
  private running: Promise<void> | null = null;
  private wanted: { mode: RunMode } | null = null;
  private backfilling: Promise<void> | null = null;
  private lastBackfillKey = "";

  constructor(
    readonly engine: ChatSyncEngine,
    private accountId: string,
    private options: ControllerOptions = {},
  ) {}

  get account() {
    return this.accountId;
  }

  switchAccount(accountId: string) {
    this.accountId = accountId;
    this.generation += 1;
    this.wanted = null;
    this.failedRuns = 0;
    this.setProblem(null);
  }

  private setProblem(problem: string | null) {
    if (problem === this.problem) return;
    this.problem = problem;
    this.options.onProblem?.(problem);
  }

  private setReadiness(r: Readiness) {
    this.readiness = r;
    this.options.onReadiness?.(r);
  }

  // Runs one at a time; a request while one runs makes one more run follow
  // with the strongest mode asked for meanwhile.
  request(mode: RunMode): Promise<void> {
    if (mode !== "diff") this.setReadiness("pending");
    if (!this.wanted || RANK[mode] > RANK[this.wanted.mode]) this.wanted = { mode };
    if (!this.running) {
      this.running = this.loop().finally(() => {
        this.running = null;
      });
    }
    return this.running;
  }

  private async loop(): Promise<void> {
    let failure: unknown = null;
    while (this.wanted) {
      const { mode } = this.wanted;
      this.wanted = null;
      const generation = this.generation;
      try {
        if (mode === "bootstrap") await this.showCached(generation);
        await this.run(mode === "diff" ? "diff" : "full", generation);
        failure = null;
        if (this.current(generation)) {
          this.failedRuns = 0;
          this.setProblem(null);
        }
      } catch (error) {
        failure = error;
        if (mode !== "diff") this.setReadiness("error");
        if (this.current(generation)) {
          this.failedRuns += 1;
          if (this.failedRuns > FAILED_RUNS_SHOWN) this.setProblem(failureText(error));
        }
      }
    }
    if (failure) throw failure;
  }

  private current(generation: number) {
    return generation === this.generation;
  }

  private async showCached(generation: number) {
    const state = await desktopCommand("desktop_chat_sync_load", { accountId: this.accountId }).catch(() => null);
    if (this.current(generation) && state) this.options.onCachedState?.(state);
  }

  private async session() {
    const stored = await cloudSessionStore.load();
    if (!stored || stored.accountId !== this.accountId)
      throw new Error("Cloud session is unavailable for reliable chat sync.");
    return stored;
  }

  // A page, or why there is none: a failed fetch, a blank cursor or one that did not move while more is said to come.
  private async step(token: string, cursor: string): Promise<SyncPage | Error> {
    try {
      const page = await this.engine.syncEvents(token, cursor, 1000);
      if (!page.cursor.trim()) return new Error("The chat sync page has no cursor.");
      if (page.hasMore && page.cursor === cursor) return new Error("The chat sync cursor did not move.");
      return page;
    } catch (error) {
      return error instanceof Error ? error : new Error(String(error));
    }
  }

  async run(mode: "full" | "diff", generation = this.generation): Promise<void> {
    const { token, deviceId } = await this.session();
    const accountId = this.accountId;
    await this.engine.drainOutbox(token, accountId).catch(() => []);
    if (!this.current(generation)) return;
    let cursor = "0";
    if (mode === "diff" && storedVisibility(accountId)) {
      const stored = await desktopCommand<{ cursor?: string } | null>("desktop_chat_sync_cursor", { accountId });
      cursor = stored?.cursor || "0";
    }
    const deletedIds: string[] = [];
    let triedBootstrap = false;
    let again = false;
    for (;;) {
      let page = await this.step(token, cursor);
      if (page instanceof Error) {
        if (triedBootstrap) throw new Error("Reliable chat sync and bootstrap both failed.", { cause: page });
        triedBootstrap = true;
        page = await this.step(token, "0");
        if (page instanceof Error) throw new Error("Reliable chat sync and bootstrap both failed.", { cause: page });
      }
      if (!this.current(generation) || this.accountId !== accountId)
        throw new Error("Chat account changed during sync.");
      const b = page.backEnd;
      if (!b) throw new Error("Reliable chat sync returned a legacy response.");
      let result: {
        changedConversationHeads?: Array<{ conversationId: string; latestMessageSequence: number }>;
      } | null;
      try {
        result = await desktopCommand("desktop_chat_sync_apply", {
          request: {
            accountId,
            bootstrap: b.bootstrap,
            cursor: b.nextCursor,
            lastStreamSeq: b.lastStreamSeq,
            conversations: b.conversations,
            messages: b.messages,
            events: b.events,
          },
        });
      } catch (error) {
        // Asking again from the same cursor would be refused for ever: start over from a snapshot, once a run.
        if (b.bootstrap || triedBootstrap || !refusedForPosition(error)) throw error;
        console.warn(`[chat-sync] page refused, bootstrapping: ${failureText(error)}`);
        triedBootstrap = true;
        again = false;
        cursor = "0";
        continue;
      }
      // The visibility lists follow only pages the cache took.
      const snapshot = page.events.some((e) => e.eventType === "session.visibility.snapshot");
      if (snapshot || !storedVisibility(accountId) || page.events.some((e) => SESSION_LISTS[e.eventType])) {
        try {
          localStorage.setItem(
            visibilityKey(accountId),
            JSON.stringify(foldVisibility(storedVisibility(accountId), page.events)),
          );
        } catch {
          // storage failures are ignored
        }
      }
      this.tellWindow(page.events, deviceId);
      for (const e of page.events) if (e.eventType === "message.deleted" && e.messageId) deletedIds.push(e.messageId);
      await Promise.all(
        (result?.changedConversationHeads ?? []).map((h) =>
          this.engine.acknowledgeDelivery(token, h.conversationId, h.latestMessageSequence).catch(() => {}),
        ),
      );
      this.options.onEvents?.(page.events);
      if (
        page.events.some(
          (e) => e.eventType === "account.profile.updated" || e.eventType === "account.directory.changed",
        )
      )
        again = true;
      cursor = page.cursor;
      if (!page.hasMore) {
        if (again) {
          again = false;
          cursor = "0";
          continue;
        }
        break;
      }
    }
    for (const id of deletedIds)
      await desktopCommand("desktop_canonical_delete_cloud_message", { cloudMessageId: id, accountId }).catch(() => {});
    try {
      await this.backfill(token, generation);
      if (mode === "full" || this.readiness !== "ready") this.setReadiness("ready");
    } catch (error) {
      this.setReadiness("error");
      throw error;
    }
  }

  /** Calls of the account changed (from a page or the realtime socket). */
  announceCalls(calls: unknown[]) {
    this.options.notices?.callsChanged.notify({ accountId: this.accountId, calls });
  }

  private tellWindow(events: InterfaceEvent[], thisDevice: string | null) {
    for (const e of events) {
      if (e.eventType === "call.created" || e.eventType === "call.updated") {
        this.announceCalls([{ ...e.payload }]);
      } else if (
        e.eventType === "account.profile.updated" &&
        (e.payload.account as { accountId?: string } | undefined)?.accountId === this.accountId
      ) {
        this.options.notices?.profileUpdated.notify(e.payload.account as Json);
      } else if (e.eventType === "agent.directory.changed") {
        const ids = e.payload.ownerAccountIds ?? [];
        if (Array.isArray(ids))
          this.options.notices?.agentDirectoryChanged.notify(ids.filter((x): x is string => typeof x === "string"));
      } else if (e.eventType.startsWith("device.")) {
        window.dispatchEvent(new CustomEvent("tamsu-cloud-devices-changed", { detail: { accountId: this.accountId } }));
        const added = e.eventType === "device.added" ? addedDeviceId(e.payload) : null;
        if (added && added !== thisDevice) this.options.notices?.newDevice.notify(this.accountId, added);
      }
    }
  }

  // History of every cached conversation whose cache is not contiguous from 1.
  private async backfill(token: string, generation: number): Promise<void> {
    if (this.backfilling) return this.backfilling;
    const work = (async () => {
      const accountId = this.accountId;
      const conversations =
        (await desktopCommand<Array<{ id: string; latest_message_sequence?: number }>>(
          "desktop_chat_sync_conversations",
          { accountId },
        )) ?? [];
      const key = JSON.stringify(conversations.map((c) => [c.id, c.latest_message_sequence ?? 0]));
      if (key === this.lastBackfillKey) return;
      const coverage =
        (await desktopCommand<
          Array<{
            conversationId: string;
            earliestSequence: number | null;
            latestSequence: number | null;
            messageCount: number;
          }>
        >("desktop_chat_sync_coverage", { accountId })) ?? [];
      for (const c of conversations) {
        if (!this.current(generation)) return;
        const latest = c.latest_message_sequence ?? 0;
        if (latest <= 0) continue;
        const cov = coverage.find((x) => x.conversationId === c.id);
        const contiguous =
          !!cov &&
          cov.latestSequence === latest &&
          cov.earliestSequence != null &&
          cov.messageCount === latest - cov.earliestSequence + 1;
        if (contiguous && cov!.earliestSequence === 1) continue;
        let before = contiguous ? cov!.earliestSequence! : latest + 1;
        for (;;) {
          const page = await this.engine.listHistoryPage(token, c.id, before, 200);
          await desktopCommand("desktop_chat_sync_apply", {
            request: {
              accountId,
              bootstrap: false,
              cursor: null,
              lastStreamSeq: null,
              conversations: [],
              messages: page.messages,
              events: [],
            },
          });
          if (!page.hasMore) break;
          if (page.nextBeforeSequence == null || page.nextBeforeSequence >= before)
            throw new Error("Reliable chat history did not advance its sequence cursor.");
          before = page.nextBeforeSequence;
        }
      }
      const pruned = await desktopCommand<string[]>("desktop_canonical_prune_missing_cloud_messages", {
        accountId,
      }).catch(() => []);
      if (Array.isArray(pruned) && pruned.length)
        window.dispatchEvent(new CustomEvent("tamsu.canonical-state-refresh"));
      this.lastBackfillKey = key;
    })();
    this.backfilling = work;
    try {
      await work;
    } finally {
      this.backfilling = null;
    }
  }
}

// When timed pulls are due: every 15 s, 60 s while hidden with realtime up,
// 2 s in the fast mode; a failed pull makes the next tick pull at once.
export function timedPullDue(
  now: number,
  last: number,
  options: { hidden: boolean; realtimeUp: boolean; fast: boolean; lastFailed: boolean },
): boolean {
  if (options.lastFailed) return true;
  const gap = options.fast ? 2000 : options.hidden && options.realtimeUp ? 60000 : 15000;
  return now - last >= gap;
}

export function reconnectDelayMs(attempt: number): number {
  return Math.min(1000 * 2 ** attempt, 15000);
}
