// The account menu at the bottom of the navigation rail: who is signed in,
// the Tamsu ID, the personal invitation link and the way into settings.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useCurrentAccount } from "../window/currentAccount";
import { useWindowState } from "../window/windowState";
import type { Json } from "../cloud/api";
import { cloudSessionStore } from "../cloud/sessionStore";
import { Avatar } from "../images/Avatar";
import { formatTamsuId } from "../people/tamsuId";
import { CopyButton } from "./CopyButton";
import { AppearanceSection, DevicesSection, ProfileSection } from "./sectionViews";
import { useEscapeLayer } from "../shared/escape";

const MENU_WIDTH_PX = 17.75 * 16;

export function menuPosition(
  trigger: { right: number; bottom: number },
  window: { width: number; height: number },
  menuWidth = MENU_WIDTH_PX,
) {
  const left = Math.min(Math.max(trigger.right + 8, 8), window.width - menuWidth - 8);
  return { left, bottom: Math.max(8, window.height - trigger.bottom) };
}

function useNewDeviceBadge(accountId: string | null): boolean {
  const [review, setReview] = useState(false);
  const { settingsTabShown, newDevice } = useWindowState().notices;
  useEffect(() => {
    const stopNew = newDevice.subscribe((account) => {
      if (account === accountId) setReview(true);
    });
    const stopTabs = settingsTabShown.subscribe((tab) => {
      if (tab === "devices") setReview(false);
    });
    return () => {
      stopNew();
      stopTabs();
    };
  }, [accountId, settingsTabShown, newDevice]);
  return review;
}

function InviteButton({ account }: { account: NonNullable<ReturnType<typeof useCurrentAccount>["account"]> }) {
  const [status, setStatus] = useState<string | null>(null);
  const invite = async () => {
    setStatus("Creating invitation…");
    try {
      const stored = await cloudSessionStore.load();
      if (!stored) throw new Error("Account is not ready yet.");
      const link = await account.client.appInvitation(stored.token);
      if (!link || !navigator.clipboard) throw new Error("Could not copy link");
      await navigator.clipboard.writeText(link);
      setStatus("Invitation link copied");
    } catch (error) {
      setStatus(
        error instanceof Error && error.message === "Account is not ready yet." ? error.message : "Could not copy link",
      );
    }
  };
  return (
    <>
      <button type="button" aria-label="Copy personal invitation link" onClick={() => void invite()}>
        Invite to Tamsu
      </button>
      {status && <p role="status">{status}</p>}
    </>
  );
}

export function AccountMenu({ accountId }: { accountId: string | null }) {
  const { account, state } = useCurrentAccount();
  const record = (state?.account ?? null) as Json | null;
  const [open, setOpen] = useState(false);
  const [position, setPosition] = useState<{ left: number; bottom: number } | null>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const review = useNewDeviceBadge(accountId);
  const { notices } = useWindowState();
  const name = record ? String(record.displayName || "") || "Tamsu user" : "Local profile";
  const tamsuId = record ? formatTamsuId(String(record.tamsuId ?? record.handle ?? "")) : null;
  const avatar = (record?.avatar ?? null) as Json | null;

  useLayoutEffect(() => {
    if (!open || !trigger.current) return;
    const rect = trigger.current.getBoundingClientRect();
    setPosition(menuPosition(rect, { width: window.innerWidth, height: window.innerHeight }));
  }, [open]);
  useEffect(() => {
    if (!open) return;
    const onDown = (event: MouseEvent) => {
      const target = event.target as Node;
      if (!menu.current?.contains(target) && !trigger.current?.contains(target)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);
  useEscapeLayer(() => setOpen(false), open);
  // The settings tabs are read once the menu that opens them shows.
  useEffect(() => {
    if (open) for (const section of [ProfileSection, DevicesSection, AppearanceSection]) section.preload();
  }, [open]);

  const picture = account ? (
    <Avatar
      kind="human"
      seed={String(avatar?.seed ?? accountId ?? "")}
      name={name}
      imageUrl={typeof record?.avatarUrl === "string" ? record.avatarUrl : null}
      cloudOrigin={account.client.origin}
      size={32}
    />
  ) : null;
  return (
    <div className="tamsu-account-menu-anchor">
      <button
        ref={trigger}
        type="button"
        className="tamsu-account-trigger"
        aria-label="Open profile"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        {picture}
        {review && (
          <span className="tamsu-badge" aria-label="A new device needs review">
            !
          </span>
        )}
      </button>
      {open && (
        <div
          ref={menu}
          className="tamsu-account-menu"
          role="menu"
          aria-label={account ? "Account menu" : "Profile"}
          style={
            position
              ? { position: "fixed", width: MENU_WIDTH_PX, left: position.left, bottom: position.bottom }
              : undefined
          }
        >
          {account ? (
            <>
              <div className="tamsu-account-who">
                {picture}
                <strong>{name}</strong>
                <span className="tamsu-account-id">{tamsuId ?? "Tamsu ID unavailable"}</span>
                {tamsuId && <CopyButton label="Tamsu ID" value={tamsuId} />}
              </div>
              <InviteButton account={account} />
              <button
                type="button"
                role="menuitem"
                aria-label={review ? "Open settings to review a new device" : "Open account settings"}
                onClick={() => {
                  setOpen(false);
                  notices.openAccountSettings.notify(review ? "devices" : "profile");
                }}
              >
                Settings{review && <span className="tamsu-pill">Review</span>}
              </button>
            </>
          ) : (
            <>
              {/* Without a cloud account in this window the workspace may still name the account it belongs to. */}
              <h2>{accountId ? "Account" : "Local profile"}</h2>
              <p>Profile details are stored locally.</p>
            </>
          )}
        </div>
      )}
    </div>
  );
}
