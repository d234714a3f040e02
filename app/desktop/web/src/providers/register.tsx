// Hands provider access to the workspace: the start-up gate and the sign-in
// dialog run as a background piece of every signed-in page.
import { useCallback } from "react";
import { desktopCommand } from "../bridge/commands";
import { registerWorkspacePiece, type WorkspacePageProps } from "../app/workspacePages";
import { ProviderAccess } from "./ProviderAccess";

// Entering a chat with a saved local model: a new session set to that model.
export async function enterChatWithModel(model?: string): Promise<void> {
  if (!model) return;
  const state = await desktopCommand<{ activeSessionId?: string } | null>("desktop_chat_new_session", {});
  const sessionId = state?.activeSessionId;
  if (!sessionId) throw new Error("Unable to enter chat");
  await desktopCommand("desktop_chat_update_session_config", { sessionId, model });
}

function ProviderGatePiece({ onOpenSettings }: WorkspacePageProps) {
  const openSettings = useCallback(() => onOpenSettings?.("auth"), [onOpenSettings]);
  const refresh = useCallback(() => desktopCommand("desktop_chat_state", {}).catch(() => null), []);
  return <ProviderAccess onOpenAuthSettings={openSettings} onEnterChat={enterChatWithModel} onChatStateRefresh={refresh} />;
}

registerWorkspacePiece("background", "providers", ProviderGatePiece);
