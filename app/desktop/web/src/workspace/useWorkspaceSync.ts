// What keeps a workspace window's store current: its first load and the initial sync gate, the chat sync's events
// and readiness, joined groups, navigation requests, the queue, and reading the shown chat once it is seen.
import { useEffect, useRef, useState } from "react";
import type { WorkspaceStore } from "./workspaceStore";
import type { DraftWriter } from "../composer/preferences";
import { navigationTarget, type DiscussionRequest } from "../support/attention";
import { useWindowState } from "../window/windowState";
import type { WorkspaceSnapshot } from "./workspacePorts";
import { useStore } from "../shared/store";

const INITIAL_SYNC_MS = 15_000;

export interface WorkspaceSyncInput {
  store: WorkspaceStore;
  snapshot: WorkspaceSnapshot;
  humanIdentityId?: string | null;
  onInitialSync?: (state: { status: "syncing" | "ready" | "error"; retry?: () => void }) => void;
  // Flushed when the window's store goes.
  writer: DraftWriter;
}

export function useWorkspaceSync({ store, snapshot, humanIdentityId, onInitialSync, writer }: WorkspaceSyncInput) {
  // A navigation request that names a message opens its discussion once the conversation shows (once per nonce).
  const [discussionRequest, setDiscussionRequest] = useState<DiscussionRequest | null>(null);
  const { chatSync, discussions, notices } = useWindowState();
  const reportSync = useRef(onInitialSync);
  reportSync.current = onInitialSync;

  useStore(store.queue);
  // A navigation request (contacts' "Message", the next unread discussion) opens its conversation on Chats.
  useEffect(
    () =>
      discussions.subscribe((request) => {
        store.setNav("chats");
        setDiscussionRequest(request);
        void store.select(navigationTarget(request, store.getSnapshot().conversations));
      }),
    [store, discussions],
  );
  // The chat sync's pages reach the rail as they are applied; the icon says whether its runs keep failing.
  const accountOf = humanIdentityId?.startsWith("human:") ? humanIdentityId.slice("human:".length) : "";
  useEffect(() => {
    store.setSyncProblem(chatSync.problem());
    const stopProblem = chatSync.onProblem((problem) => store.setSyncProblem(problem));
    const stopEvents = chatSync.onEvents(({ accountId, events }) => {
      if (!accountOf || accountId === accountOf) store.applySyncEvents(events);
    });
    const refresh = () => void store.refreshCatalog();
    const heads = (event: Event) => {
      const detail = (event as CustomEvent<{ accountId?: string }>).detail;
      if (accountOf && (!detail?.accountId || detail.accountId === accountOf)) void store.refreshUnreadHeads(accountOf);
    };
    const stopJoined = notices.groupJoined.subscribe((group) => {
      const spaceId = [group.groupSpaceId, group.groupId, group.id].find(
        (value): value is string => typeof value === "string" && value.length > 0,
      );
      if (!spaceId) return store.showError("The group joined, but Tamsu could not open it yet.");
      void store.openJoinedGroup(spaceId, async () => chatSync.session()?.controller.request("diff"));
    });
    window.addEventListener("tamsu.canonical-state-refresh", refresh);
    window.addEventListener("tamsu.chat-sync.local-state-changed", heads);
    return () => {
      stopEvents();
      stopProblem();
      stopJoined();
      window.removeEventListener("tamsu.canonical-state-refresh", refresh);
      window.removeEventListener("tamsu.chat-sync.local-state-changed", heads);
    };
  }, [store, accountOf, chatSync, notices]);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const start = () => {
      reportSync.current?.({ status: "syncing" });
      timer = setTimeout(() => reportSync.current?.({ status: "error", retry: () => void begin() }), INITIAL_SYNC_MS);
    };
    const begin = async () => {
      if (timer) clearTimeout(timer);
      start();
      await store.load();
      if (timer) clearTimeout(timer);
      if (!store.getSnapshot().loadFailed) reportSync.current?.({ status: "ready" });
    };
    void begin();
    return () => {
      if (timer) clearTimeout(timer);
      store.dispose();
      writer.flush();
    };
  }, [store, writer]);

  // Read gating: a chat is read only while Chats shows it, the window is visible and focused, and its end is in view.
  const atLatest = useRef(true);
  const shownId = snapshot.shown?.id ?? "";
  useEffect(() => {
    atLatest.current = true;
  }, [shownId]);
  const readIfSeen = useRef(() => {});
  readIfSeen.current = () => {
    if (!shownId || !atLatest.current || document.hidden || !document.hasFocus()) return;
    void store.readShown(shownId);
  };
  useEffect(() => {
    const check = () => readIfSeen.current();
    check();
    window.addEventListener("focus", check);
    document.addEventListener("visibilitychange", check);
    return () => {
      window.removeEventListener("focus", check);
      document.removeEventListener("visibilitychange", check);
    };
  }, [store, shownId, snapshot.nav, snapshot.conversations]);

  // The conversation page tells whether its end is in view.
  const onAtLatest = (value: boolean) => {
    atLatest.current = value;
    if (value) readIfSeen.current();
  };
  return { discussionRequest, onAtLatest };
}
