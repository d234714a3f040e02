// The window's session activity follows the signed-in account while the
// workspace shows (see windowActivity).
import { useEffect } from "react";
import { registerWorkspacePiece, type WorkspacePageProps } from "../window/workspacePages";
import { useWindowState } from "../window/windowState";

function SessionActivity({ accountId }: WorkspacePageProps) {
  const { chatSync, activity } = useWindowState();
  useEffect(() => (accountId ? activity.follow(accountId, chatSync) : undefined), [accountId, chatSync, activity]);
  return null;
}

registerWorkspacePiece("background", "session-activity", SessionActivity);
