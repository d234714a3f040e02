// What a workspace window shows: the conversations with discussion attention, the shown one with its
// participants' presence, pins, forks and contact offer, what belongs to the shown one alone (the side chat, the
// discussion, a recording, the thread read marks), the pending contact requests, and the activity the window's
// pieces read.
import type { VoiceRecorder } from "../voice/recorder";
import { useCallback, useEffect, useMemo, useRef } from "react";
import { invokeDesktopCommand, isDesktopShell } from "../bridge/desktop";
import type { WorkspaceActivity } from "../window/workspacePages";
import { documentTitle } from "../window/layout";
import { pendingIncomingCount } from "../people/contactRecords";
import type { WorkspaceStore } from "./workspaceStore";
import { displayName, forkedAtRow, totalUnread } from "../chats/conversation";
import type { ForkLinks } from "../conversation/forkLinks";
import { useProviderAccess } from "../conversation/providerNotice";
import { useContactOffer } from "../conversation/contactOffer";
import { usePins } from "../conversation/usePins";
import type { DiscussionRequest } from "../support/attention";
import { useAttentionMap, withThreadAttention } from "./useAttention";
import { forgetAccountMedia } from "../attachments/tileSource";
import type { createSideChat } from "../messageActions/sideChatStore";
import { discussionTargetOfMessage, type DiscussionController } from "../messageActions/discussion";
import type { ThreadReadMarks } from "../messageActions/threadReads";
import { usePresence, withParticipantPresence } from "../people/participantPresence";
import type { WorkspaceSnapshot } from "./workspacePorts";
import { accountIdOf } from "./useWorkspaceServices";
import { useStore } from "../shared/store";
import { useSameData } from "../shared/latestCallbacks";
import { useWindowState } from "../window/windowState";

/** The account's incoming contact requests still waiting for an answer, kept current by its contacts store. */
export function usePendingRequests(accountId: string | null): number {
  const { people } = useWindowState();
  const contacts = accountId ? people.of(accountId).contacts : null;
  return useStore(contacts, (s) => pendingIncomingCount(s.requests)) ?? 0;
}

export interface ShownConversationInput {
  store: WorkspaceStore;
  snapshot: WorkspaceSnapshot;
  humanIdentityId?: string | null;
  sideChat: ReturnType<typeof createSideChat>;
  discussion: DiscussionController;
  recorder: VoiceRecorder;
  readMarks: ThreadReadMarks | null;
  // A navigation request that names a message opens its discussion once the conversation shows (once per nonce).
  discussionRequest: DiscussionRequest | null;
}

export function useShownConversation({
  store,
  snapshot,
  humanIdentityId,
  sideChat,
  discussion,
  recorder,
  readMarks,
  discussionRequest,
}: ShownConversationInput) {
  const shownId = snapshot.shown?.id ?? "";
  const handledNonce = useRef(0);
  const attention = useAttentionMap(accountIdOf(humanIdentityId));
  // Media loaded, uploads and sizes of one account are not shown to the next.
  const { tiles, tables } = useWindowState().media;
  useEffect(() => () => forgetAccountMedia(tiles, tables), [humanIdentityId, tiles, tables]);
  const conversations = useMemo(
    () => withThreadAttention(snapshot.conversations, attention),
    [snapshot.conversations, attention],
  );
  const total = totalUnread(conversations);
  useEffect(() => {
    document.title = documentTitle(total);
    if (isDesktopShell())
      void invokeDesktopCommand("desktop_set_menu_bar_unread_count", { count: total }).catch(() => undefined);
  }, [total]);

  const shown = snapshot.shown;
  // The side chat belongs to the conversation it was opened beside.
  useEffect(() => sideChat.closeUnless(shownId || null), [sideChat, shownId]);
  const provider = useProviderAccess();
  const contactRequest = useContactOffer(accountIdOf(humanIdentityId), shown?.id ?? null);
  const pinChanges = useCallback((listener: (sessionId: string) => void) => store.onPinsChanged(listener), [store]);
  const pins = usePins(shown, accountIdOf(humanIdentityId), pinChanges);
  // Only what the links show of the other conversations: a change of another chat leaves them as they were.
  const from = shown?.forkedFromSessionId;
  const source = from ? conversations.find((c) => c.id === from || c.canonicalSessionId === from) : undefined;
  const forkSource = useSameData(from ? { id: source?.id ?? from, title: source ? displayName(source) : "" } : null);
  const forksMade = useSameData(
    shown
      ? conversations
          .filter((c) => c.forkedFromSessionId === shown.id)
          .map((c) => ({
            id: c.id,
            title: displayName(c),
            updatedAtLabel: c.updatedAtLabel,
            forkedFromMessageId: c.forkedFromMessageId,
            forkedFromMessageAliases: c.forkedFromMessageAliases,
          }))
      : null,
  );
  const forks = useMemo<ForkLinks | null>(
    () =>
      forksMade && {
        source: forkSource,
        forksOf: (row) =>
          forksMade
            .filter((c) => forkedAtRow(c, row))
            .map(({ id, title, updatedAtLabel }) => ({ id, title, updatedAtLabel })),
        open: (id) => void store.select(id),
      },
    [forkSource, forksMade, store],
  );
  // The discussion belongs to the conversation it was opened in.
  useEffect(() => () => discussion.close(), [discussion, shown?.id]);
  // Changing conversation resets the voice recorder (a recording left in it is dropped, its early upload cancelled).
  useEffect(() => () => void recorder.discard(), [recorder, shown?.id]);
  const shownCloudConversation = shown?.messages.find((row) => row.cloudConversationId)?.cloudConversationId ?? null;
  useEffect(() => {
    readMarks?.show(snapshot.nav === "chats" ? shownCloudConversation : null);
  }, [readMarks, shownCloudConversation, snapshot.nav]);
  useEffect(() => {
    const request = discussionRequest;
    if (!request?.messageId || !shown || request.nonce === handledNonce.current) return;
    if (shown.id !== request.sessionId && shown.canonicalSessionId !== request.sessionId) return;
    const target = discussionTargetOfMessage(shown, request.messageId);
    if (!target) return;
    handledNonce.current = request.nonce;
    void discussion.open(target);
  }, [discussionRequest, shown, discussion]);
  // The shown conversation with its discussion counts, for the thread shortcut.
  // And its people's presence: a person chat's subtitle reads the peer's.
  const { presenceOf, now: presenceNow } = usePresence(accountIdOf(humanIdentityId));
  const shownWithAttention = useMemo(
    () =>
      shown
        ? withParticipantPresence(
            withThreadAttention([shown], attention)[0],
            presenceOf,
            [snapshot.viewerIdentityId, humanIdentityId ?? null],
            presenceNow,
          )
        : null,
    [shown, attention, presenceOf, presenceNow, snapshot.viewerIdentityId, humanIdentityId],
  );
  const activity = useMemo<WorkspaceActivity>(
    () => ({
      conversations,
      totalUnread: total,
      nav: snapshot.nav,
      activeConversationId: shown?.id ?? null,
      activeCanonicalSessionId: shown?.canonicalSessionId ?? shown?.id ?? null,
      liveTurns: snapshot.liveTurns,
      ready: snapshot.loaded,
      openSession: (sessionId) => {
        store.setNav("chats");
        void store.select(sessionId);
      },
    }),
    [
      conversations,
      total,
      snapshot.nav,
      shown?.id,
      shown?.canonicalSessionId,
      snapshot.liveTurns,
      snapshot.loaded,
      store,
    ],
  );
  return { conversations, total, shown, provider, contactRequest, pins, forks, shownWithAttention, activity };
}
