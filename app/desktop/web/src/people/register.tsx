// Hands the Contacts destination to the workspace. "Message" asks the
// workspace to open the contact's conversation through the navigation channel.
import { registerWorkspacePage, type WorkspacePageProps } from "../app/workspacePages";
import { requestDiscussionNavigation } from "../support/attention";
import { chatKeyOf } from "./chatStarts";
import { ContactsPage } from "./ContactsPage";

function ContactsDestination(_props: WorkspacePageProps) {
  return <ContactsPage onMessage={(entry) => requestDiscussionNavigation(chatKeyOf(entry))} />;
}

registerWorkspacePage("contacts", ContactsDestination);
