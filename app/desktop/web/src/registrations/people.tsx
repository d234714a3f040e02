// Hands the people views to the workspace: the Contacts destination, the
// "Start a chat" button of the navigation rail with its popover, and the
// contact card that any view opens with `useContactCardOpener`.
import { useEffect, useMemo, useRef, useState } from "react";
import { registerWorkspacePage, registerWorkspacePiece, type WorkspacePageProps } from "../window/workspacePages";
import { desktopCommand } from "../bridge/commands";
import type { AgentViewRecord } from "../cloudAgents/windowAgents";
import { useWindowState, type WindowState } from "../window/windowState";
import { useStore } from "../shared/store";
import { cloudSessionStore } from "../cloud/sessionStore";
import { randomUuid } from "../shared/stableId";
import type { DiscussionRequests } from "../support/attention";
import { agentLabelOf } from "../chats/chatState";
import { groupControlSender } from "../workspace/register";
import type { WorkspaceStore } from "../workspace/workspaceStore";
import { ContactCard } from "../people/ContactCard";
import type { ContactCardRequest } from "../window/windowNotices";
import { ContactCallButtons } from "../calls/CallEntryPoints";
import { viewOnDemand } from "../shared/onDemand";
import { directoryEntry, type DirectoryEntry } from "../people/directory";
import { controlSender } from "../groups/groupControl";
import { peopleClient } from "../people/peopleStores";
import { startChatWithPerson, type PersonChatDeps } from "../people/personChat";
import { latestOwnAgentChat, startGroup } from "../people/startChat";
import type { AgentChoice, StartChatActions } from "../people/StartChatPopover";
import { startChatWithCloudAgent, type AgentChatDeps } from "../people/agentChat";

/** What opens a person's chat from the people views of this window. */
export function personChatDeps(
  store: WorkspaceStore | null | undefined,
  accountId: string | null,
  discussions: DiscussionRequests,
): PersonChatDeps {
  return {
    viewerAccountId: accountId,
    viewerIdentityIds: () => [store?.getSnapshot().viewerIdentityId || null, accountId ? `human:${accountId}` : null],
    profileIdentityId: () => store?.profileIdentityId() || store?.getSnapshot().viewerIdentityId || null,
    conversations: () => store?.getSnapshot().conversations ?? [],
    command: desktopCommand as PersonChatDeps["command"],
    uuid: randomUuid,
    navigate: (key) => discussions.request(key),
    open: async (sessionId) => {
      if (!store) throw new Error("Could not open the conversation.");
      await store.refreshCatalog();
      await store.select(sessionId);
    },
  };
}

/** Opens the chat with a contacts-list entry; a failure shows in the workspace. */
export function messageEntry(
  store: WorkspaceStore | null | undefined,
  accountId: string | null,
  entry: Pick<DirectoryEntry, "accountId" | "name" | "support" | "id">,
  discussions: DiscussionRequests,
) {
  return startChatWithPerson(
    { accountId: entry.accountId, name: entry.name, support: entry.support, contactId: entry.id },
    personChatDeps(store, accountId, discussions),
  ).then(
    () => undefined,
    (error) =>
      store?.showError(error instanceof Error && error.message ? error.message : "Could not open the conversation."),
  );
}

// The "Start a chat" popover is read when first opened, or ahead of it at a hover or focus of its button.
const StartChatPopover = viewOnDemand(async () => (await import("../people/StartChatPopover")).StartChatPopover);

// The Contacts page is read when first opened, or ahead of it at a hover or focus of its rail button.
const ContactsPage = viewOnDemand(async () => (await import("../people/ContactsPage")).ContactsPage);

function ContactsDestination({ accountId, store }: WorkspacePageProps) {
  const { discussions } = useWindowState();
  return <ContactsPage onMessage={(entry) => void messageEntry(store, accountId, entry, discussions)} />;
}

registerWorkspacePage("contacts", ContactsDestination, ContactsPage.preload);

/** The name other members see on this account's group messages, read once per account. */
// Same for every window: the cloud's answer for the account.
const ownNames = new Map<string, Promise<string | null>>();
function ownName(accountId: string): Promise<string | null> {
  let found = ownNames.get(accountId);
  if (!found) {
    found = cloudSessionStore
      .load()
      .then((s) => (s && s.accountId === accountId ? peopleClient().me(s.token) : null))
      .then((record) =>
        typeof record?.displayName === "string" && record.displayName.trim() ? record.displayName.trim() : null,
      )
      .catch(() => null);
    ownNames.set(accountId, found);
  }
  return found;
}

/** The agents the popover offers: the own agent, then the account's own cloud agents by name. */
export function agentChoices(ownAgentName: string, cloudAgents: readonly AgentViewRecord[]): AgentChoice[] {
  // The account's own agent stands first, as its own private chat.
  const own = {
    id: "own-agent",
    name: ownAgentName,
    subtitle: "Private Cloud agent chat",
    detail: `Chat privately with ${ownAgentName}`,
  };
  return [own, ...cloudAgents.map((a) => ({ id: a.id, name: a.name, cloudAgent: a }))];
}

export function startChatActions(
  store: WorkspaceStore,
  accountId: string,
  cloudAgents: readonly AgentViewRecord[],
  { chatSync, discussions }: Pick<WindowState, "chatSync" | "discussions">,
): StartChatActions {
  let name: string | null = null;
  void ownName(accountId).then((n) => (name = n));
  const send = controlSender(
    accountId,
    groupControlSender(accountId, () => name, chatSync),
  );
  const snapshot = store.getSnapshot();
  return {
    chatWithContact: (contact) => messageEntry(store, accountId, directoryEntry(contact), discussions),
    agents: agentChoices(agentLabelOf(snapshot.chatState), cloudAgents),
    chatWithAgent: async (agent) => {
      // An agent answers only with a provider: its sign-in comes first.
      if (store.askForProviderAccess()) return;
      if (agent.cloudAgent) {
        await startChatWithCloudAgent(agent.cloudAgent, {
          accountId,
          profileIdentityId: () => store.profileIdentityId() || store.getSnapshot().viewerIdentityId || null,
          sessions: () => store.canonicalSessions(),
          command: desktopCommand as AgentChatDeps["command"],
          uuid: randomUuid,
          open: async (sessionId) => {
            await store.refreshCatalog();
            await store.select(sessionId);
          },
        });
        return;
      }
      const latest = latestOwnAgentChat(store.getSnapshot().conversations);
      if (latest) await store.select(latest.id);
      else await store.createChat();
    },
    createGroup: async (chosen, groupName) => {
      // The local profile's identity may have been made after the catalogue was last read.
      await store.refreshCatalog().catch(() => undefined);
      const { warning } = await startGroup(
        {
          profileIdentityId: store.profileIdentityId() || store.getSnapshot().viewerIdentityId || null,
          viewerAccountId: accountId,
          viewerName: name ?? (await ownName(accountId)),
          chosen,
          name: groupName,
        },
        {
          command: desktopCommand,
          sendControl: send,
          now: () => Date.now(),
          uuid: randomUuid,
          open: async (sessionId) => {
            await store.refreshCatalog();
            await store.select(sessionId);
          },
        },
      );
      if (warning) store.showError(warning);
    },
  };
}

function StartChatEntry({ accountId, store }: WorkspacePageProps) {
  const [anchor, setAnchor] = useState<{ right: number; top: number } | null>(null);
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const windowState = useWindowState();
  const stores = accountId ? windowState.people.of(accountId) : null;
  const directory = useStore(windowState.agents);
  const definitions = useStore(directory?.store);
  const cloudAgents = useMemo(() => (directory && definitions ? directory.views() : []), [directory, definitions]);
  const actions = useMemo(
    () => (store && accountId ? startChatActions(store, accountId, cloudAgents, windowState) : null),
    [store, accountId, open, cloudAgents, windowState],
  );
  // The popover belongs to the view it was opened over: another page or chat closes it.
  const view = useStore(store, (s) => `${s.nav}\n${s.activeConvId}`) ?? "";
  useEffect(() => setOpen(false), [view]);
  if (!accountId || !store || !actions) return null;
  return (
    <>
      <button
        ref={button}
        type="button"
        aria-label="Start a chat"
        onPointerEnter={StartChatPopover.preload}
        onFocus={StartChatPopover.preload}
        onClick={() => {
          const rect = button.current?.getBoundingClientRect();
          setAnchor(rect ? { right: rect.right, top: rect.top } : null);
          setOpen(!open);
        }}
      >
        +
      </button>
      {open && (
        <StartChatPopover
          store={stores?.contacts ?? null}
          ownAccountId={accountId}
          anchor={anchor}
          actions={actions}
          onClose={(returnFocus) => {
            setOpen(false);
            if (returnFocus) button.current?.focus();
          }}
        />
      )}
    </>
  );
}

registerWorkspacePiece("rail-bottom", "start-chat", StartChatEntry);

function ContactCardHost({ accountId, store }: WorkspacePageProps) {
  const { discussions, people, notices } = useWindowState();
  const [request, setRequest] = useState<ContactCardRequest | null>(null);
  useEffect(
    () =>
      notices.openContactCard.subscribe((detail) => {
        // The viewer has no card of their own.
        if (!detail?.accountId || detail.accountId === accountId) return;
        setRequest(detail);
      }),
    [accountId, notices],
  );
  useEffect(() => setRequest(null), [accountId]);
  if (!request || !accountId) return null;
  const stores = people.of(accountId);
  const conversations = store?.getSnapshot().conversations ?? [];
  return (
    <ContactCard
      key={request.accountId}
      request={request}
      contacts={stores.contacts}
      presence={stores.presence}
      conversations={conversations}
      onClose={() => setRequest(null)}
      openChat={async (target) =>
        void (await startChatWithPerson(target, personChatDeps(store, accountId, discussions)))
      }
      callActions={
        <ContactCallButtons
          viewerAccountId={accountId}
          peerAccountId={request.accountId}
          name={request.name}
          conversations={conversations}
        />
      }
    />
  );
}

registerWorkspacePiece("background", "contact-card", ContactCardHost);
