// What the parts of one window share while it runs, and the hook through which
// a view reads it. The window's root makes it when a part first asks, with the
// composition the root view reads (app/windowComposition.ts), and hands it
// down through `WindowContext`, so no module holds it. Each feature adds the
// part it owns to `WindowState` where it defines that part's type (a
// `declare module` of this file), so this floor imports no feature.
// Its stylesheet, the rules of the window's parts the sign-in page does not show, comes first so that the
// features' own stylesheets, read with it or later, still come after it.
import "./window.css";
import type { ReceivedMessages } from "../sync/cloudMessages";
import type { ChatSyncHub } from "../sync/workspaceSync";
import type { ConversationSources } from "./conversationSources";
import { useWindowRoot, WindowRoot, type WindowStateBase } from "./windowContext";

export interface WindowState extends WindowStateBase {
  /** The chat sync of the signed-in account: its session, each page's events, its readiness. */
  readonly chatSync: ChatSyncHub;
  /** The received cloud messages of the signed-in account, kept once for the direct chats and the groups. */
  readonly received: ReceivedMessages;
  /** The conversations that features other than the desktop chat engine list in the workspace. */
  readonly sources: ConversationSources;
}

export function useWindowState(): WindowState {
  const root = useWindowRoot();
  // The root holds what the window's composition made, which is a whole `WindowState`.
  return (root instanceof WindowRoot ? root.state() : root) as WindowState;
}
