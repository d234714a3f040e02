// Hands the account menu, the settings dialog and the account's own settings
// tabs to the workspace.
import { useEffect } from "react";
import { registerWorkspacePiece, type WorkspacePageProps } from "../window/workspacePages";
import { registerSettingsSection } from "../window/settingsSections";
import { AccountMenu } from "./AccountMenu";
import { AccountSettingsHost } from "./AccountSettingsDialog";
import { applyAppearance } from "./appearance";
import { AppearanceSection, DevicesSection, ProfileSection } from "./sectionViews";
import "./account.css";

function AccountSettingsPiece({ accountId }: WorkspacePageProps) {
  useEffect(() => {
    applyAppearance();
    if (typeof window.matchMedia !== "function") return;
    const query = window.matchMedia("(prefers-color-scheme: light)");
    const follow = () => applyAppearance();
    query.addEventListener?.("change", follow);
    return () => query.removeEventListener?.("change", follow);
  }, []);
  return <AccountSettingsHost accountId={accountId} />;
}

registerSettingsSection({ id: "profile", label: "Profile", order: 0, component: ProfileSection });
registerSettingsSection({ id: "devices", label: "Active sessions", order: 10, component: DevicesSection });
registerSettingsSection({ id: "appearance", label: "Appearance", order: 40, component: AppearanceSection });
registerWorkspacePiece("rail-bottom", "account", ({ accountId }) => <AccountMenu accountId={accountId} />);
registerWorkspacePiece("background", "account-settings", AccountSettingsPiece);
