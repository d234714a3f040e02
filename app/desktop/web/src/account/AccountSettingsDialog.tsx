// The account settings dialog: one tab per registered section, opened on a
// tab by `openAccountSettings` from anywhere in the window.
import { useEffect, useRef, useState } from "react";
import { isDesktopShell } from "../bridge/desktop";
import { useCurrentAccount } from "../app/currentAccount";
import { OPEN_ACCOUNT_SETTINGS, settingsSections, type SettingsSection } from "../app/settingsSections";
import { useEscapeLayer } from "../shared/escape";

export const SETTINGS_TAB_OPENED = "tamsu-account-settings-tab-opened";

// No tab named: Profile; a name that is no tab: Authentication.
export function settingsTabFor(requested: string | null | undefined, sections: SettingsSection[]): string {
  if (!requested) return "profile";
  if (sections.some((s) => s.id === requested)) return requested;
  return "auth";
}

export function AccountSettingsDialog({ open, initialTab, onClose, accountId }: { open: boolean; initialTab: string; onClose: () => void; accountId: string | null }) {
  const sections = settingsSections();
  const { state } = useCurrentAccount();
  const [tab, setTab] = useState(initialTab);
  const shell = isDesktopShell();
  // Each opening (the host remounts the dialog) and each account starts on the initial tab.
  const openedFor = useRef(accountId);
  useEffect(() => {
    if (openedFor.current === accountId) return;
    openedFor.current = accountId;
    setTab(initialTab);
  }, [initialTab, accountId]);
  useEffect(() => {
    if (open) window.dispatchEvent(new CustomEvent(SETTINGS_TAB_OPENED, { detail: { tab, accountId } }));
  }, [open, tab, accountId]);
  useEscapeLayer(onClose, open);
  if (!open) return null;
  const current = sections.find((s) => s.id === tab) ?? sections[0];
  const account = state?.account ?? null;
  const header = String(account?.displayName || account?.primaryEmail || "") || "Profile";
  const Section = current?.component;
  return (
    <div className="tamsu-settings-backdrop" onMouseDown={(event) => event.target === event.currentTarget && onClose()}>
      <div className="tamsu-settings-dialog" role="dialog" aria-modal="true" aria-label="Account settings">
        <aside className="tamsu-settings-rail">
          <p className="tamsu-settings-who">{header}</p>
          <div role="tablist" aria-orientation="vertical">
            {sections.map((section) => (
              <button key={section.id} type="button" role="tab" aria-selected={section.id === current?.id} onClick={() => setTab(section.id)}>
                {section.label}
              </button>
            ))}
          </div>
        </aside>
        <section className="tamsu-settings-page" role="tabpanel" aria-label={current?.label}>
          <header>
            <h2>{current?.label}</h2>
            <button type="button" className="tamsu-settings-close" aria-label="Close account settings" onClick={onClose}>
              ×
            </button>
          </header>
          <div style={current?.maxWidth ? { maxWidth: current.maxWidth } : undefined}>{Section ? <Section accountId={accountId} inDesktopShell={shell} /> : null}</div>
        </section>
      </div>
    </div>
  );
}

// Mounted once per signed-in window; opens on the window event.
export function AccountSettingsHost({ accountId }: { accountId: string | null }) {
  const sections = settingsSections();
  const [request, setRequest] = useState<{ tab: string; n: number } | null>(null);
  const latest = useRef(sections);
  latest.current = sections;
  useEffect(() => {
    const onOpen = (event: Event) => {
      const tab = (event as CustomEvent<{ tab?: string | null }>).detail?.tab ?? null;
      setRequest((before) => ({ tab: settingsTabFor(tab, latest.current), n: (before?.n ?? 0) + 1 }));
    };
    window.addEventListener(OPEN_ACCOUNT_SETTINGS, onOpen);
    return () => window.removeEventListener(OPEN_ACCOUNT_SETTINGS, onOpen);
  }, []);
  if (!request) return null;
  return <AccountSettingsDialog key={request.n} open initialTab={request.tab} onClose={() => setRequest(null)} accountId={accountId} />;
}
