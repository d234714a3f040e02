// The conversation page's own controls: its destination tabs, the composer's mentions, and the live turn's status
// line with Escape to stop it.
import { useEffect, useMemo, useState } from "react";
import { isToolRunning, toolLayer } from "../activity/toolLabels";
import { desktopCommand } from "../bridge/commands";
import type { MentionSources } from "../composer/Composer";
import {
  agentMentionsIn,
  conversationHumans,
  conversationMentionTargets,
  type FolderEntry,
} from "../composer/mentionMenu";
import { mentionableAgents, type SharedAgentSummary } from "../cloudAgents/store";
import { useWindowState } from "../window/windowState";
import { useStore } from "../shared/store";
import { rewriteOwnAgentPrefix } from "../composer/mentionToken";
import type { DetailTab } from "../details/tabs";
import type { RowEdit, TurnView } from "../transcript/types";
import type { ChatConversation } from "../chats/conversation";
import { liveStatusLine } from "./transcriptLayout";
import { useEscapeFallback } from "../shared/escape";

/**
 * The page's destination (Messages or a detail page), the artifact a task card opened and the edit whose file is
 * shown in place of the Artifacts page; all reset with the conversation, and another tab or artifact ends the file's.
 */
export function useDestination(conversationId: string) {
  const [destination, choose] = useState<DetailTab>("Messages");
  // The artifact a task card opened, shown first on the Artifacts page.
  const [openedArtifact, setOpenedArtifact] = useState<string | null>(null);
  const [source, setSource] = useState<RowEdit | null>(null);
  useEffect(() => {
    choose("Messages");
    setOpenedArtifact(null);
    setSource(null);
  }, [conversationId]);
  const setDestination = (tab: DetailTab) => {
    setSource(null);
    choose(tab);
  };
  const openArtifact = (path: string) => {
    setSource(null);
    setOpenedArtifact(path);
    choose("Artifacts");
  };
  const openSource = (edit: RowEdit) => {
    setSource(edit);
    choose("Artifacts");
  };
  return {
    destination,
    setDestination,
    openedArtifact,
    openArtifact,
    source,
    openSource,
    closeSource: () => setSource(null),
  };
}

/** The cloud agents the conversation's humans share (the viewer's own shared ones among them), read again for its humans. */
function useSharedAgents(conversation: ChatConversation): SharedAgentSummary[] {
  const store = useStore(useWindowState().agents)?.store ?? null;
  const definitions = useStore(store);
  // The shared lists change with the same notice as the definitions.
  const shared = useStore(store, () => store!.shared);
  const humans = useMemo(() => conversationHumans(conversation).sort().join(","), [conversation]);
  useEffect(() => {
    if (!store || !humans) return;
    void store.refreshShared(humans.split(",")).catch(() => undefined);
  }, [store, humans]);
  return useMemo(
    () => (store ? mentionableAgents(store.sharedAgents, [...(definitions?.values() ?? [])]) : []),
    [store, shared, definitions],
  );
}

/** Whom the composer's "@" offers, and the folder listing of the desktop for file mentions. */
export function useMentions(
  conversation: ChatConversation,
  viewerId: string,
  agentName: string,
  inDesktopShell: boolean,
) {
  const sharedAgents = useSharedAgents(conversation);
  const mentionSources = useMemo<MentionSources>(
    () => ({
      targets: conversationMentionTargets(conversation, viewerId, agentName, sharedAgents),
      ...(inDesktopShell
        ? {
            listFolder: (path: string, baseRoot: string | null) =>
              desktopCommand<{ entries?: FolderEntry[] } | null>("desktop_chat_artifact_directory", {
                path,
                baseRoot,
              }).then((listing) => listing?.entries ?? []),
          }
        : {}),
    }),
    [conversation, viewerId, agentName, inDesktopShell, sharedAgents],
  );
  // "@tamsu" opening a shared chat's message addresses the viewer's own agent by its handle.
  const withOwnAgentHandle = (text: string) => {
    const own = mentionSources.targets.find((target) => target.kind === "agent" && target.runtime === "tamsu-local");
    if (!own) return text;
    const agentFirst = mentionSources.targets.some(
      (target) => target.kind === "agent" && new RegExp(`^@${target.value}(?![\\p{L}\\p{N}])`, "iu").test(text),
    );
    return rewriteOwnAgentPrefix(text, own.value, agentFirst);
  };
  // The cloud agents the sent text names by their menu handles.
  const mentionsOf = (text: string) => agentMentionsIn(text, mentionSources.targets);
  return { mentionSources, withOwnAgentHandle, mentionsOf };
}

/**
 * Whether the live turn runs, the status line shown while it has nothing to show yet (after a short wait), and
 * Escape stopping it unless something open on the page took it (a menu, a dialog, a field such as the title being
 * renamed, which Escape cancels).
 */
export function useLiveTurn(liveTurn: TurnView | null, onStop: () => void) {
  const [waitingShown, setWaitingShown] = useState(false);
  const running = Boolean(liveTurn && !liveTurn.completed);
  useEscapeFallback((event) => {
    if ((event.target as Element | null)?.tagName === "INPUT") return;
    if (document.querySelector("[role=dialog], [role=menu], [role=listbox]")) return;
    event.preventDefault();
    onStop();
  }, running);
  useEffect(() => {
    setWaitingShown(false);
    if (!running) return;
    const timer = setTimeout(() => setWaitingShown(true), 180);
    return () => clearTimeout(timer);
  }, [running, liveTurn?.id]);
  const visibleContent = liveTurn && (liveTurn.assistantText || liveTurn.thinkingText || liveTurn.tools.length > 0);
  const runningTool = liveTurn?.tools.find(isToolRunning);
  const statusLine =
    liveTurn && running && !visibleContent && waitingShown
      ? liveStatusLine(liveTurn, runningTool ? toolLayer(runningTool) : null)
      : null;
  return { running, statusLine, compressing: liveTurn?.status === "compacting" };
}
