// Hands provider access to the workspace: the start-up gate and the sign-in
// dialog run as a background piece of every signed-in page, on the window's
// one auth controller.
import { useCallback, useEffect } from "react";
import { desktopCommand, type CommandName } from "../bridge/commands";
import { registerWorkspacePiece, type WorkspacePageProps } from "../window/workspacePages";
import type { WorkspacePageStore as WorkspaceStore } from "../window/workspacePages";
import { registerSettingsSection } from "../window/settingsSections";
import { useWindowState } from "../window/windowState";
import { ProviderAccess, ProviderSettingsSection } from "./ProviderAccess";
import { followCredentialChanges } from "./credentialChanges";

type Invoke = <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
const command: Invoke = (name, args) => desktopCommand(name as CommandName, args as never);

// The local agent chat: the first conversation of the local agent that is not bridged.
export function localAgentChatId(conversations: ReadonlyArray<{ id: string; type: string }>): string | null {
  return (
    conversations.find((c) => c.type === "owned-agent" && !c.id.startsWith("bridge:") && !c.id.startsWith("draft:"))
      ?.id ?? null
  );
}

// Entering a chat: the Chats page on the local agent chat (a new one when
// there is none); with a saved local model, that chat set to the model first.
export async function enterChat(
  workspace: WorkspaceStore | undefined,
  model?: string,
  invoke: Invoke = command,
): Promise<void> {
  const existing = workspace ? localAgentChatId(workspace.getSnapshot().conversations) : null;
  if (!model) {
    if (!workspace) return;
    if (existing) await workspace.openSession(existing);
    else await workspace.createChat();
    return;
  }
  let sessionId = existing;
  if (!sessionId) {
    const state = await invoke<{ activeSessionId?: string } | null>("desktop_chat_new_session", {});
    sessionId = state?.activeSessionId ?? null;
  }
  if (!sessionId) throw new Error("Unable to enter chat");
  await invoke("desktop_chat_update_session_config", { sessionId, model });
  await workspace?.openSession(sessionId);
}

function ProviderGatePiece({ onOpenSettings, store }: WorkspacePageProps) {
  const openSettings = useCallback(() => onOpenSettings?.("auth"), [onOpenSettings]);
  const refresh = useCallback(() => store?.refreshChatState(), [store]);
  const enter = useCallback((model?: string) => enterChat(store, model), [store]);
  const { auth } = useWindowState();
  // A credential saved or removed, here or in another window, changes the models every open conversation offers.
  useEffect(
    () => (store ? followCredentialChanges(auth, () => void store.refreshChatState()) : undefined),
    [auth, store],
  );
  return (
    <ProviderAccess
      controller={auth}
      onOpenAuthSettings={openSettings}
      onEnterChat={enter}
      onChatStateRefresh={refresh}
    />
  );
}

registerWorkspacePiece("background", "providers", ProviderGatePiece);

// The authentication tab of the account settings.
registerSettingsSection({
  id: "auth",
  label: "Authentication",
  order: 20,
  maxWidth: 620,
  component: () => <ProviderSettingsSection fluid showHeader={false} />,
});
