// Makes the state the parts of one window share, for the window's root
// (window/windowContext.ts) to make when a part first asks for it. Only the
// views a window's root draws (the workspace's modules, the call window, the
// media preview, the provider sign-in window) read this module; the parts read
// the state through `useWindowState`, and the features add their parts' types
// to `WindowState`.
// The rules of the window's parts come before the features' own stylesheets.
import "../window/window.css";
import { DeviceLists } from "../account/devices";
import { createWindowMedia } from "../attachments/tileMedia";
import type { CallController } from "../calls/controller";
import { WindowAgents } from "../cloudAgents/windowAgents";
import { CalendarSyncStates } from "../digest/calendarSync";
import { DigestStores } from "../digest/store";
import { isDesktopShell } from "../bridge/desktop";
import { KEPT_PER_CONVERSATION, ReceivedMessages } from "../sync/cloudMessages";
import { createRemoteImageLoader } from "../images/useRemoteImage";
import type { SideChatStore } from "../messageActions/sideChatStore";
import { NotificationPreferencesStore } from "../notifications/preferences";
import { PendingChannels } from "../people/groupRules";
import { WindowPeople } from "../people/windowPeople";
import { DesktopAuthController } from "../providers/authController";
import { WindowSessionActivity } from "../sessionActivity/windowActivity";
import { Store } from "../shared/store";
import { DiscussionRequests } from "../support/attention";
import { ChatSyncHub } from "../sync/workspaceSync";
import { DesktopReadiness } from "../turns/desktopRuntime";
import { SubsessionViews } from "../turns/subsessions";
import { TurnWatchers } from "../turns/watchers";
import { WindowRoutes } from "../routes/routeStore";
import { createUpdateController } from "../updates/nativeUpdates";
import { createWindowVoice } from "../voice/windowRuns";
import { NAV_WIDTH } from "../window/layout";
import type { RailFrame } from "../window/railResize";
import { ConversationSources } from "../window/conversationSources";
import { composeWindowsWith } from "../window/windowContext";
import { createWindowNotices, type WindowNotices } from "../window/windowNotices";
import type { WindowState } from "../window/windowState";

export function createWindowState(notices: WindowNotices = createWindowNotices()): WindowState {
  const chatSync = new ChatSyncHub();
  return {
    chatSync,
    // In the desktop its back end stores every chat: the window keeps the newest messages of each.
    received: new ReceivedMessages(chatSync, isDesktopShell() ? KEPT_PER_CONVERSATION : null),
    sources: new ConversationSources(),
    agents: new WindowAgents(),
    calls: new Store<CallController | null>(null),
    discussions: new DiscussionRequests(),
    readiness: new DesktopReadiness(),
    subsessions: new SubsessionViews(),
    turns: new TurnWatchers(),
    routes: new WindowRoutes(),
    railFrame: new Store<RailFrame>({ detailShown: false, leftWidth: NAV_WIDTH }),
    sideChat: new Store<SideChatStore | null>(null),
    images: createRemoteImageLoader(),
    media: createWindowMedia(),
    voice: createWindowVoice(),
    updates: createUpdateController(),
    pendingChannels: new PendingChannels(),
    notificationPreferences: new NotificationPreferencesStore(),
    devices: new DeviceLists(),
    auth: new DesktopAuthController(),
    people: new WindowPeople(),
    activity: new WindowSessionActivity(),
    digests: new DigestStores(),
    calendarSync: new CalendarSyncStates(),
    notices,
  };
}

composeWindowsWith(createWindowState);
