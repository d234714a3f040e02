// What the parts of one window share while it runs. The window's root makes
// it when a part first asks and hands it down through `WindowContext`, so no
// module holds it; each part reads the piece it needs with `useWindowState`.
// Its stylesheet, the rules of the window's parts the sign-in page does not show, comes first so that the
// features' own stylesheets, read with it or later, still come after it.
import "./window.css";
import { DeviceLists } from "../account/devices";
import { createWindowMedia, type WindowMedia } from "../attachments/tileMedia";
import type { CallController } from "../calls/controller";
import { WindowAgents } from "../cloudAgents/windowAgents";
import { CalendarSyncStates } from "../digest/calendarSync";
import { DigestStores } from "../digest/store";
import type { RemoteImageLoader } from "../images/remoteImageCache";
import { createRemoteImageLoader } from "../images/useRemoteImage";
import type { SideChatStore } from "../messageActions/sideChatStore";
import { NotificationPreferencesStore } from "../notifications/preferences";
import { PendingChannels } from "../people/groupRules";
import { ReceivedMessages } from "../directChats/cloudMessages";
import { WindowPeople } from "../people/windowPeople";
import { DesktopAuthController } from "../providers/authController";
import { WindowSessionActivity } from "../sessionActivity/windowActivity";
import { Store } from "../shared/store";
import { DiscussionRequests } from "../support/attention";
import { ChatSyncHub } from "../sync/workspaceSync";
import { DesktopReadiness } from "../turns/desktopRuntime";
import type { UpdateController } from "../updates/controller";
import { createUpdateController } from "../updates/nativeUpdates";
import { createWindowVoice, type WindowVoice } from "../voice/windowRuns";
import { NAV_WIDTH } from "../workspace/layout";
import type { RailFrame } from "../workspace/railResize";
import { ConversationSources } from "./conversationSources";
import { useWindowRoot, WindowRoot } from "./windowContext";
import { createWindowNotices, type WindowNotices } from "./windowNotices";

export { WindowContext } from "./windowContext";

export interface WindowState {
  /** The chat sync of the signed-in account: its session, each page's events, its readiness. */
  readonly chatSync: ChatSyncHub;
  /** The received cloud messages of the signed-in account, kept once for the direct chats and the groups. */
  readonly received: ReceivedMessages;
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
  /** The side chat of the workspace, which the conversation header's Ask Agent opens; null without one. */
  readonly sideChat: Store<SideChatStore | null>;
  /** Remote pictures (avatars, emoji, link previews) loaded through the back end, and their failures. */
  readonly images: RemoteImageLoader;
  /** The pictures of attachment tiles and the media preview window. */
  readonly media: WindowMedia;
  /** Voice message transcriptions running here and the transcripts saved here. */
  readonly voice: WindowVoice;
  /** The check for an update and its install. */
  readonly updates: UpdateController;
  /** The ids of channels asked for and not yet made. */
  readonly pendingChannels: PendingChannels;
  readonly notificationPreferences: NotificationPreferencesStore;
  /** The active devices of each account, loaded once. */
  readonly devices: DeviceLists;
  /** The desktop's provider credentials, shared by the gate, the settings and the composer. */
  readonly auth: DesktopAuthController;
  /** The contacts and presence of the signed-in account. */
  readonly people: WindowPeople;
  /** The tasks and artifacts of the signed-in account's sessions. */
  readonly activity: WindowSessionActivity;
  /** The digest of each recent account. */
  readonly digests: DigestStores;
  /** Each account's device calendar sync. */
  readonly calendarSync: CalendarSyncStates;
  /** What one part tells the others (open the settings, a contact card; a discussion was read…). */
  readonly notices: WindowNotices;
}

export function createWindowState(notices: WindowNotices = createWindowNotices()): WindowState {
  const chatSync = new ChatSyncHub();
  return {
    chatSync,
    received: new ReceivedMessages(chatSync),
    sources: new ConversationSources(),
    agents: new WindowAgents(),
    calls: new Store<CallController | null>(null),
    discussions: new DiscussionRequests(),
    readiness: new DesktopReadiness(),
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

export function useWindowState(): WindowState {
  const root = useWindowRoot();
  return root instanceof WindowRoot ? root.stateMadeBy(createWindowState) : root;
}
