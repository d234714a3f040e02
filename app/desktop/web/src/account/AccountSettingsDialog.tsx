// The account settings dialog: one tab per registered section, opened on a
// tab by the window's `openAccountSettings` notice from anywhere in it.
import { useEffect, useRef, useState } from "react";
import { isDesktopShell } from "../bridge/desktop";
import { useCurrentAccount } from "../window/currentAccount";
import { settingsSections, type SettingsSection } from "../window/settingsSections";
import { useWindowState } from "../window/windowState";
import { useEscapeLayer } from "../shared/escape";
import { useModalFocus } from "../shared/modalFocus";

// No tab named: Profile; a name that is no tab: Authentication.
export function settingsTabFor(requested: string | null | undefined, sections: SettingsSection[]): string {
  if (!requested) return "profile";
  if (sections.some((s) => s.id === requested)) return requested;
  return "auth";
}

export function AccountSettingsDialog({
  open,
  initialTab,
  onClose,
  accountId,
}: {
  open: boolean;
  initialTab: string;
  onClose: () => void;
  accountId: string | null;
}) {
  const sections = settingsSections();
  const { state } = useCurrentAccount();
  const [tab, setTab] = useState(initialTab);
  const shell = isDesktopShell();
  const { settingsTabShown } = useWindowState().notices;
  // Each opening (the host remounts the dialog) and each account starts on the initial tab.
  const openedFor = useRef(accountId);
  useEffect(() => {
    if (openedFor.current === accountId) return;
    openedFor.current = accountId;
    setTab(initialTab);
  }, [initialTab, accountId]);
  useEffect(() => {
    if (open) settingsTabShown.notify(tab, accountId);
  }, [open, tab, accountId, settingsTabShown]);
  useEscapeLayer(onClose, open);
  // It starts on its chosen tab, so keys no longer reach the composer behind it.
  const dialog = useRef<HTMLDivElement>(null);
  useModalFocus(dialog, open, '[role="tab"][aria-selected="true"]');
  if (!open) return null;
  const current = sections.find((s) => s.id === tab) ?? sections[0];
  const account = state?.account ?? null;
  const header = String(account?.displayName || account?.primaryEmail || "") || "Profile";
  const Section = current?.component;
  return (
    <div className="tamsu-settings-backdrop" onMouseDown={(event) => event.target === event.currentTarget && onClose()}>
      <div
        ref={dialog}
        className="tamsu-settings-dialog"
        role="dialog"
        aria-modal="true"
        aria-label="Account settings"
        tabIndex={-1}
      >
        <aside className="tamsu-settings-rail">
          <p className="tamsu-settings-who">{header}</p>
          <div role="tablist" aria-orientation="vertical">
            {sections.map((section) => (
              <button
                key={section.id}
                type="button"
                role="tab"
                aria-selected={section.id === current?.id}
                onClick={() => setTab(section.id)}
              >
                {section.label}
              </button>
            ))}
          </div>
        </aside>
        <section className="tamsu-settings-page" role="tabpanel" aria-label={current?.label}>
          <header>
            <h2>{current?.label}</h2>
            <button
              type="button"
              className="tamsu-settings-close"
              aria-label="Close account settings"
              onClick={onClose}
            >
              ×
            </button>
          </header>
          <div style={current?.maxWidth ? { maxWidth: current.maxWidth } : undefined}>
            {Section ? <Section accountId={accountId} inDesktopShell={shell} /> : null}
          </div>
        </section>
      </div>
    </div>
  );
}

// Mounted once per signed-in window; opens on the window's notice.
export function AccountSettingsHost({ accountId }: { accountId: string | null }) {
  const sections = settingsSections();
  const { openAccountSettings } = useWindowState().notices;
  const [request, setRequest] = useState<{ tab: string; n: number } | null>(null);
  const latest = useRef(sections);
  latest.current = sections;
  useEffect(
    () =>
      openAccountSettings.subscribe((tab) => {
        setRequest((before) => ({ tab: settingsTabFor(tab, latest.current), n: (before?.n ?? 0) + 1 }));
      }),
    [openAccountSettings],
  );
  if (!request) return null;
  return (
    <AccountSettingsDialog
      key={request.n}
      open
      initialTab={request.tab}
      onClose={() => setRequest(null)}
      accountId={accountId}
    />
  );
}
