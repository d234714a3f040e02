// What one part of a window tells the others that it did or asks for, each
// notice a `Signal` of the window's state.
import type { AccountNotices } from "../sync/controller";
import { Signal } from "../shared/store";

/** A space of the session rail in which the user asked for a new session. */
export interface SpaceSessionRequest {
  spaceKey: string;
  kind: string;
  title?: string;
  sessionIds?: string[];
}

/** Who a contact card is opened for. */
export interface ContactCardRequest {
  accountId: string;
  name: string;
  tamsuId?: string | null;
  // Opened from a group's member list.
  member?: boolean;
  /** The box of what was clicked, beside which the card opens. */
  anchor?: { left: number; top: number; right: number; bottom: number } | null;
}

/** With what the chat sync hears of the account (calls, the profile, shared agents, a new device). */
export interface WindowNotices extends AccountNotices {
  /** Open the account settings on a tab (null: the first). */
  readonly openAccountSettings: Signal<[tab: string | null]>;
  /** The account settings show a tab. */
  readonly settingsTabShown: Signal<[tab: string, accountId: string | null]>;
  /** The authentication settings were shown, which settles the start-up gate too. */
  readonly authSettingsShown: Signal;
  /** Open a group's management panel. */
  readonly openGroupManagement: Signal<[groupSpaceId: string]>;
  /** Make a new session in a space (a channel of a group). */
  readonly createInSpace: Signal<[SpaceSessionRequest]>;
  /** Open a person's contact card. */
  readonly openContactCard: Signal<[ContactCardRequest]>;
  /** The user joined a group (its cloud record) and asked to open it. */
  readonly groupJoined: Signal<[group: Record<string, unknown>]>;
  /** A discussion was read here: its unread counts are read again. */
  readonly discussionRead: Signal;
  /** An account's saved-media library was synced. */
  readonly savedMediaChanged: Signal<[accountId: string | null]>;
}

export function createWindowNotices(): WindowNotices {
  return {
    openAccountSettings: new Signal(),
    settingsTabShown: new Signal(),
    authSettingsShown: new Signal(),
    openGroupManagement: new Signal(),
    createInSpace: new Signal(),
    openContactCard: new Signal(),
    groupJoined: new Signal(),
    discussionRead: new Signal(),
    savedMediaChanged: new Signal(),
    callsChanged: new Signal(),
    profileUpdated: new Signal(),
    agentDirectoryChanged: new Signal(),
    newDevice: new Signal(),
  };
}
