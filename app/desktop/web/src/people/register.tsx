// Hands the Contacts destination and the pending group invitation to the
// workspace. "Message" asks the workspace to open the contact's conversation
// through the navigation channel.
import { useState } from "react";
import { registerWorkspacePage, registerWorkspacePiece, type WorkspacePageProps } from "../app/workspacePages";
import { storedInvitation, storeInvitation } from "../app/invitation";
import { cloudSessionStore } from "../cloud/sessionStore";
import { requestDiscussionNavigation } from "../support/attention";
import { chatKeyOf } from "./chatStarts";
import { ContactsPage } from "./ContactsPage";
import { GroupInvitationDialog } from "./GroupInvitationDialog";
import { peopleClient } from "./peopleStores";

function ContactsDestination(_props: WorkspacePageProps) {
  return <ContactsPage onMessage={(entry) => requestDiscussionNavigation(chatKeyOf(entry))} />;
}

function PendingInvitation(_props: WorkspacePageProps) {
  const [token, setToken] = useState(storedInvitation);
  if (!token) return null;
  return (
    <GroupInvitationDialog
      token={token}
      client={peopleClient()}
      sessionToken={async () => (await cloudSessionStore.load().catch(() => null))?.token ?? null}
      onDismiss={() => {
        storeInvitation(null);
        setToken(null);
      }}
    />
  );
}

registerWorkspacePage("contacts", ContactsDestination);
registerWorkspacePiece("background", "group-invitation", PendingInvitation);
