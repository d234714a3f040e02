// Calls in the workspace: one call controller per signed-in workspace, fed by
// the chat sync's call events and reconciled with the cloud, the surfaces it
// draws on every page, the call actions of the conversation header, and (in
// the desktop shell) the separate call window that takes the call over.
import { useEffect, useMemo, useRef } from "react";
import { registerConversationHeaderPiece } from "../window/conversationPieces";
import { registerWorkspacePiece, type WorkspacePageProps } from "../window/workspacePages";
import { isDesktopShell } from "../bridge/desktop";
import { cloudSessionStore } from "../cloud/sessionStore";
import { peopleClient } from "../people/peopleStores";
import type { ChatSyncHub } from "../sync/workspaceSync";
import { useWindowState } from "../window/windowState";
import type { ChatConversation } from "../chats/conversation";
import { CallController } from "./controller";
import type { CallApi, CallTarget } from "./callTargets";
import { callConversationOf, useCallController, useCallState } from "./conversations";
import { CallBanner, CallButtons, HandoffCallBanner } from "./CallViews";
import { DetachedCallHost, showCallWindow } from "./callWindowHost";
import { browserMediaAccess } from "./media";
import { createRoom } from "./room";
import { viewOnDemand } from "../shared/onDemand";

// The surfaces of a running call are read when the first call shows (a call's own module loads its room
// client then too).
const surfaces = () => import("./CallSurfaces");
const CallSurface = viewOnDemand(async () => (await surfaces()).CallSurface);
const RemoteAudio = viewOnDemand(async () => (await surfaces()).RemoteAudio);
const IncomingCallCard = viewOnDemand(async () => (await surfaces()).IncomingCallCard);
const FoldedCallCard = viewOnDemand(async () => (await surfaces()).FoldedCallCard);
const CallErrorBar = viewOnDemand(async () => (await surfaces()).CallErrorBar);

export async function tokenOf(accountId: string | null): Promise<string | null> {
  if (!accountId) return null;
  const stored = await cloudSessionStore.load().catch(() => null);
  return stored && stored.accountId === accountId ? stored.token : null;
}

/** The cloud client's call requests as the controller uses them. */
export function cloudCallApi(): CallApi {
  const client = peopleClient();
  return {
    startCall: (token, conversationId, kind) => client.startCall(token, conversationId, kind),
    callStep: (token, callId, step) => client.callStep(token, callId, step),
    activeCalls: (token) => client.activeCalls(token),
  };
}

/** The chat conversation of a call target, made when it does not exist yet. */
export async function ensureCallConversation(
  accountId: string,
  target: CallTarget,
  chatSync: ChatSyncHub,
): Promise<string> {
  const sync = chatSync.session();
  const token = await tokenOf(accountId);
  if (!sync || !token) throw new Error("Reliable chat sync is unavailable.");
  const conversation = await sync.engine.ensureConversation(token, {
    accountId,
    peer: target.peerAccountId,
    sessionId: target.sessionId,
    kind: target.kind === "group" ? "group" : "direct",
    memberIds: target.memberAccountIds,
    sharedTitle: target.sharedTitle,
  });
  return conversation.id;
}

/** Follows the window's call changes with the controller. */
export function useCallsChanged(controller: CallController) {
  const { callsChanged } = useWindowState().notices;
  useEffect(
    () =>
      callsChanged.subscribe((change) =>
        controller.applyChange(change as Parameters<CallController["applyChange"]>[0]),
      ),
    [controller, callsChanged],
  );
}

function CallsPiece({ accountId, workspace }: WorkspacePageProps) {
  const { calls, chatSync } = useWindowState();
  const conversations = useRef<readonly ChatConversation[]>([]);
  conversations.current = (workspace?.conversations ?? []) as unknown as readonly ChatConversation[];
  const controller: CallController = useMemo(
    (): CallController =>
      new CallController({
        api: cloudCallApi(),
        token: (): Promise<string | null> => tokenOf(controller.account),
        accountId,
        conversations: () => conversations.current.map(callConversationOf),
        ensureConversation: (target): Promise<string> =>
          ensureCallConversation(controller.account ?? "", target, chatSync),
        createRoom,
        media: browserMediaAccess(),
        showCallWindow,
      }),
    // One controller for the workspace's life; a new account is told with setAccount.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  useEffect(() => void controller.setAccount(accountId), [controller, accountId]);
  useEffect(() => {
    calls.set(controller);
    const stopReconcile = controller.startReconciling();
    const stopDevices = controller.watchDevices();
    return () => {
      stopReconcile();
      stopDevices();
      calls.set(null);
      void controller.dispose();
    };
  }, [controller, calls]);
  useCallsChanged(controller);
  useCallState(controller);
  const nameFor = (sessionId: string) =>
    conversations.current.find((c) => (c.canonicalSessionId || c.id) === sessionId)?.name ?? null;
  const current = controller.currentCall;
  const native = isDesktopShell();
  // Each surface draws nothing without one of these.
  const shown = Boolean(current || controller.incomingCall || controller.detachedCall || controller.error);
  return (
    <div className="app-calls">
      {native ? (
        <DetachedCallHost controller={controller} conversations={conversations} />
      ) : shown ? (
        <CallSurface controller={controller} fallbackName={current ? nameFor(current.sessionId) : null} />
      ) : null}
      {shown ? <RemoteAudio controller={controller} /> : null}
      {shown ? <IncomingCallCard controller={controller} nameFor={nameFor} /> : null}
      <HandoffCallBanner controller={controller} nameFor={nameFor} />
      {shown ? <FoldedCallCard controller={controller} /> : null}
      {shown ? <CallErrorBar controller={controller} /> : null}
    </div>
  );
}

registerWorkspacePiece("background", "calls", CallsPiece, { followsWorkspace: true });

function HeaderCallActions({ conversation }: { conversation: ChatConversation }) {
  const controller = useCallController();
  const call = useMemo(() => callConversationOf(conversation), [conversation]);
  if (!controller) return null;
  return (
    <>
      <CallBanner controller={controller} conversation={call} />
      <CallButtons controller={controller} conversation={call} place="header" />
    </>
  );
}

registerConversationHeaderPiece("call-actions", HeaderCallActions);
