// Hands the Notifications tab to the account settings and the message alerts to the workspace.
import { registerSettingsSection } from "../window/settingsSections";
import { registerWorkspacePiece } from "../window/workspacePages";
import { NotifierPiece } from "./NotifierPiece";
import { registerConversationHeaderPiece, registerTranscriptWrapper } from "../window/conversationPieces";
import { SupportReportProposals } from "./SupportReportProposals";
import { SupportReportButton } from "./SupportReportButton";
import { NotificationSettings } from "./NotificationSettings";

registerSettingsSection({
  id: "notifications",
  label: "Notifications",
  order: 30,
  component: ({ inDesktopShell }) => <NotificationSettings shell={inDesktopShell} />,
});
registerWorkspacePiece("background", "notifications", NotifierPiece, { followsWorkspace: true });
registerConversationHeaderPiece("support-report", SupportReportButton);
registerTranscriptWrapper("support-report-proposals", SupportReportProposals);
