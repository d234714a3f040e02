// What the parts of one window share while it runs. The window's root view
// makes it and hands it down through `WindowContext`, so no module holds it;
// each part reads the piece it needs with `useWindowState`.
import { createContext, useContext } from "react";
import type { CallController } from "../calls/controller";
import { WindowAgents } from "../cloudAgents/windowAgents";
import { Store } from "../shared/store";
import { DiscussionRequests } from "../support/attention";
import { ChatSyncHub } from "../sync/workspaceSync";
import { DesktopReadiness } from "../turns/desktopRuntime";
import { NAV_WIDTH } from "../workspace/layout";
import type { RailFrame } from "../workspace/railResize";
import { ConversationSources } from "./conversationSources";

export interface WindowState {
  /** The chat sync of the signed-in account: its session, each page's events, its readiness. */
  readonly chatSync: ChatSyncHub;
  /** The conversations that features other than the desktop chat engine list in the workspace. */
  readonly sources: ConversationSources;
  /** The cloud agent directory of the signed-in account. */
  readonly agents: WindowAgents;
  /** The call controller of the signed-in workspace, which its views share; null when signed out. */
  readonly calls: Store<CallController | null>;
  /** Requests to open a conversation in the workspace. */
  readonly discussions: DiscussionRequests;
  /** Whether this desktop announced itself ready for the account's agents. */
  readonly readiness: DesktopReadiness;
  /** What the session rail and the Projects page's detail rail need of each other. */
  readonly railFrame: Store<RailFrame>;
}

export function createWindowState(): WindowState {
  return {
    chatSync: new ChatSyncHub(),
    sources: new ConversationSources(),
    agents: new WindowAgents(),
    calls: new Store<CallController | null>(null),
    discussions: new DiscussionRequests(),
    readiness: new DesktopReadiness(),
    railFrame: new Store<RailFrame>({ detailShown: false, leftWidth: NAV_WIDTH }),
  };
}

// A view drawn outside any window's root (a test of one view) shares a state of its own with its siblings.
export const WindowContext = createContext<WindowState>(createWindowState());

export function useWindowState(): WindowState {
  return useContext(WindowContext);
}
