// Tabs that features hand to the account settings dialog when their modules
// load (main.tsx imports them before the first render), and the one way to
// open it from anywhere in the window.
import type { ComponentType } from "react";

export interface SettingsSectionProps {
  accountId: string | null;
  inDesktopShell: boolean;
}

export interface SettingsSection {
  id: string;
  label: string;
  // Place among the tabs (profile 0, devices 10, auth 20, notifications 30, appearance 40).
  order: number;
  component: ComponentType<SettingsSectionProps>;
  maxWidth?: number;
}

// Same for every window: the sections are code, registered as their modules load.
let sections: SettingsSection[] = [];

export function registerSettingsSection(section: SettingsSection) {
  sections = [...sections.filter((s) => s.id !== section.id), section].sort((a, b) => a.order - b.order);
}

export function settingsSections(): SettingsSection[] {
  return sections;
}
