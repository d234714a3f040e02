// The account's own settings tabs: Profile, Active sessions and Appearance.
import { useEffect, useMemo, useRef, useState } from "react";
import { useStore } from "../shared/store";
import { useWindowState } from "../window/windowState";
import { useCurrentAccount } from "../window/currentAccount";
import { storedThemeMode, type ThemeMode } from "../window/theme";
import type { CloudAccount } from "../cloud/account";
import type { Json } from "../cloud/api";
import { deviceRegistration } from "../cloud/deviceIdentity";
import { cloudSessionStore } from "../cloud/sessionStore";
import { desktopCommand } from "../bridge/commands";
import { isAvatarStyle } from "../cloudAgents/definitions";
import { Avatar } from "../images/Avatar";
import { avatarPreviewAddress } from "../images/avatar";
import { formatTamsuId } from "../people/tamsuId";
import {
  CHAT_THEME_CHOICES,
  THEME_MODE_CHOICES,
  setChatTheme,
  setThemeMode,
  storedChatThemeValue,
  type ChatTheme,
} from "./appearance";
import { checkAvatarSource, processAvatarImage } from "./avatarImage";
import {
  activityText,
  deviceDetails,
  deviceName,
  DeviceList,
  RENAME_LIMIT,
  type Device,
  type DevicesPort,
} from "./devices";
import { useEscapeLayer } from "../shared/escape";

const randomSeed = () =>
  typeof crypto !== "undefined" && typeof crypto.randomUUID === "function"
    ? crypto.randomUUID()
    : Math.random().toString(36).slice(2);
const messageOf = (error: unknown, fallback: string) =>
  error instanceof Error && error.message ? error.message : fallback;

type AvatarDraft = { kind: "upload"; dataUrl: string } | { kind: "regenerate"; seed: string };

export function profileUpdate(name: string, draft: AvatarDraft | null, avatarVersion: unknown): Json {
  const update: Json = { displayName: name.trim() };
  const expectedVersion = typeof avatarVersion === "number" ? avatarVersion : undefined;
  if (draft?.kind === "upload")
    update.avatarMutation = { action: "upload", uploadedAsset: draft.dataUrl, expectedVersion };
  if (draft?.kind === "regenerate") update.avatarMutation = { action: "regenerate", seed: draft.seed, expectedVersion };
  return update;
}

// A random seed is drawn in the account's own avatar style (a person's default
// when the account has none); a style the avatar facility cannot draw gives none.
export function randomAvatarAddress(avatar: Json | null, seed: string, origin: string): string | null {
  const style = avatar?.style ?? "lorelei";
  return isAvatarStyle(style) ? avatarPreviewAddress(origin, style, seed) : null;
}

// Whether the desktop keeps this account's secrets in its private files, the system keyring unused (none
// answered, or the user dismissed its prompt).
function useSecretsInPrivateFiles(accountId: unknown): boolean {
  const [privateFiles, setPrivateFiles] = useState(false);
  useEffect(() => {
    let live = true;
    desktopCommand<{ privateFiles?: unknown } | null>("cloud_secrets_storage").then(
      (answer) => live && setPrivateFiles(answer?.privateFiles === true),
      () => live && setPrivateFiles(false),
    );
    return () => {
      live = false;
    };
  }, [accountId]);
  return privateFiles;
}

export function ProfileSection() {
  const { account, state } = useCurrentAccount();
  const record = state?.account ?? null;
  const [name, setName] = useState(String(record?.displayName ?? ""));
  const [draft, setDraft] = useState<AvatarDraft | null>(null);
  const [busy, setBusy] = useState<"save" | "avatar" | "signout" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const file = useRef<HTMLInputElement>(null);
  const avatar = (record?.avatar ?? null) as Json | null;
  const tamsuId = formatTamsuId(String(record?.tamsuId ?? record?.handle ?? ""));
  const email = typeof record?.primaryEmail === "string" ? record.primaryEmail : null;
  const privateFiles = useSecretsInPrivateFiles(record?.accountId);
  // The section's own failure, else what the account's last action left (the sign-up's avatar warning sends the user here).
  const shown = error ?? state?.error?.message ?? null;
  if (!account || !record) return <p>Profile details are stored locally.</p>;
  const seed = draft?.kind === "regenerate" ? draft.seed : String(avatar?.seed ?? record.accountId ?? "");
  const image =
    draft?.kind === "upload"
      ? draft.dataUrl
      : draft?.kind === "regenerate"
        ? randomAvatarAddress(avatar, draft.seed, account.client.origin)
        : typeof record.avatarUrl === "string"
          ? record.avatarUrl
          : null;

  const upload = async (chosen: File | undefined) => {
    if (!chosen) return;
    account.clearError();
    const refused = checkAvatarSource(chosen);
    if (refused) return setError(refused);
    setBusy("avatar");
    setError(null);
    try {
      setDraft({ kind: "upload", dataUrl: await processAvatarImage(chosen) });
    } catch {
      setError("Could not use that image.");
    } finally {
      setBusy(null);
    }
  };
  const randomAvatar = () => {
    account.clearError();
    const seed = randomSeed();
    if (!randomAvatarAddress(avatar, seed, account.client.origin)) return setError("Could not create a random avatar.");
    setError(null);
    setDraft({ kind: "regenerate", seed });
  };
  const save = async () => {
    account.clearError();
    if (!name.trim()) return setError("Enter a display name.");
    setBusy("save");
    setError(null);
    try {
      await account.updateProfile(profileUpdate(name, draft, avatar?.version));
      setDraft(null);
    } catch (failure) {
      setError(messageOf(failure, "Could not save profile."));
    } finally {
      setBusy(null);
    }
  };
  const signOut = async () => {
    account.clearError();
    setBusy("signout");
    setError(null);
    try {
      await account.signOut();
    } catch {
      setError("Could not sign out.");
      setBusy(null);
    }
  };
  return (
    <div className="tamsu-settings-profile">
      <div className="tamsu-avatar-editor" role="group" aria-label="Profile avatar">
        <Avatar kind="human" seed={seed} name={name} imageUrl={image} cloudOrigin={account.client.origin} size={72} />
        <input
          ref={file}
          type="file"
          accept="image/png,image/jpeg,image/webp"
          hidden
          aria-label="Upload profile avatar"
          onChange={(event) => void upload(event.target.files?.[0])}
        />
        <button type="button" disabled={busy !== null} onClick={() => file.current?.click()}>
          {busy === "avatar" ? "Saving avatar…" : "Upload profile avatar"}
        </button>
        <button type="button" disabled={busy !== null} onClick={randomAvatar}>
          Random avatar
        </button>
      </div>
      <label>
        Display name
        <input value={name} placeholder="Your display name" onChange={(event) => setName(event.target.value)} />
      </label>
      {tamsuId && (
        <div className="tamsu-settings-row">
          <span>Tamsu ID</span>
          <span>{tamsuId}</span>
        </div>
      )}
      {email && (
        <div className="tamsu-settings-row">
          <span>Email</span>
          <span>{email}</span>
        </div>
      )}
      {privateFiles && (
        <p className="tamsu-settings-note">
          This account's secrets are kept in private files on this computer that only your user can read, not in the
          system keyring.
        </p>
      )}
      {shown && <p role="alert">{shown}</p>}
      <div className="tamsu-settings-actions">
        <button type="button" disabled={busy !== null} onClick={() => void save()}>
          {busy === "save" ? "Saving…" : "Save profile"}
        </button>
        <button type="button" disabled={busy !== null} onClick={() => void signOut()}>
          {busy === "signout" ? "Signing out…" : "Sign out"}
        </button>
      </div>
    </div>
  );
}

// The device list of an account, through its stored session (which must be that account's).
export function cloudDevicesPort(account: CloudAccount, accountId: string): DevicesPort {
  const token = async () => {
    const stored = await cloudSessionStore.load();
    if (!stored || stored.accountId !== accountId)
      throw new Error("The active account session is unavailable. Sign in again.");
    return stored.token;
  };
  const client = account.client;
  return {
    list: async () => {
      const t = await token();
      const device = await deviceRegistration();
      return client.registerCurrentDevice(t, {
        displayName: device.displayName,
        platform: device.platform,
        osVersion: device.osVersion,
        appVersion: device.appVersion,
        approximateLocation: device.approximateLocation,
      });
    },
    rename: async (id, name, op) => client.renameDevice(await token(), id, name, op),
    confirm: async (id, op) => client.confirmDevice(await token(), id, op),
    terminate: async (id, op) => client.terminateDevice(await token(), id, op),
    terminateOthers: async (op) => client.terminateOtherDevices(await token(), op),
  };
}

export function DevicesSection({ accountId }: { accountId: string | null }) {
  const { account } = useCurrentAccount();
  const { devices } = useWindowState();
  const [currentDeviceId, setCurrentDeviceId] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    void cloudSessionStore.load().then(
      (s) => live && setCurrentDeviceId(s?.deviceId ?? null),
      () => live && setCurrentDeviceId(null),
    );
    return () => {
      live = false;
    };
  }, []);
  if (!account || !accountId || currentDeviceId === undefined) return <p>Loading active sessions…</p>;
  return (
    <DeviceListView
      list={devices.of(accountId, () => new DeviceList(cloudDevicesPort(account, accountId), currentDeviceId))}
      accountId={accountId}
    />
  );
}

type Pending = { kind: "rename"; device: Device } | { kind: "terminate"; device: Device | null };

export function DeviceListView({
  list,
  accountId,
  now = Date.now,
}: {
  list: DeviceList;
  accountId: string;
  now?: () => number;
}) {
  const state = useStore(list);
  const [pending, setPending] = useState<Pending | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    void list.load(list.getSnapshot().loaded);
    const quiet = (event: Event) => {
      const id = (event as CustomEvent<{ accountId?: string }>).detail?.accountId;
      if (!id || id === accountId) void list.load(true);
    };
    const online = () => void list.load(true);
    window.addEventListener("tamsu-cloud-devices-changed", quiet);
    window.addEventListener("online", online);
    return () => {
      window.removeEventListener("tamsu-cloud-devices-changed", quiet);
      window.removeEventListener("online", online);
    };
  }, [list, accountId]);
  const mine = state.devices.find((d) => d.current) ?? null;
  const others = state.devices.filter((d) => !d.current);
  const time = now();
  const row = (device: Device) => (
    <li key={device.id} className="tamsu-device-row">
      <div>
        <strong>{deviceName(device)}</strong>
        <span className="tamsu-note">{deviceDetails(device)}</span>
        <span className="tamsu-note">{activityText(device, time)}</span>
      </div>
      {device.current ? (
        <button type="button" onClick={() => setPending({ kind: "rename", device })}>
          Rename
        </button>
      ) : device.needsReview ? (
        <span>
          <span className="tamsu-pill">Needs review</span>
          <button type="button" onClick={() => void list.confirm(device.id).then(setError)}>
            This was me
          </button>
        </span>
      ) : (
        <button
          type="button"
          aria-label={`Terminate ${deviceName(device)}`}
          onClick={() => setPending({ kind: "terminate", device })}
        >
          Terminate
        </button>
      )}
    </li>
  );
  return (
    <div className="tamsu-settings-devices">
      <p>
        Review the installations that can access your Cloud account. Terminating a device revokes Tamsu access, but
        cannot erase files already saved on it.
      </p>
      <button type="button" onClick={() => void list.load()}>
        Refresh active sessions
      </button>
      {(state.error || error) && <p role="alert">{state.error ?? error}</p>}
      {state.loading && !state.loaded ? (
        <p>Loading active sessions…</p>
      ) : state.loaded && state.devices.length === 0 ? (
        <div>
          <h3>No active sessions found</h3>
          <p>Refresh the list, or sign in again if this device is missing.</p>
        </div>
      ) : (
        <>
          <h3>This device</h3>
          {mine ? (
            <ul>{row(mine)}</ul>
          ) : (
            <p>
              Tamsu could not identify this device in the active session list. Refresh before terminating another
              session.
            </p>
          )}
          <div className="tamsu-settings-row">
            <span>
              <strong>Terminate all other sessions</strong>
              <span className="tamsu-note">
                {others.length
                  ? "Signs out every other device except this one."
                  : "No other active sessions are connected to this account."}
              </span>
            </span>
            <button
              type="button"
              disabled={!others.length || !mine}
              onClick={() => setPending({ kind: "terminate", device: null })}
            >
              Terminate all other sessions
            </button>
          </div>
          <h3>Active devices</h3>
          {others.length ? <ul>{others.map(row)}</ul> : <p>Your other devices will appear here after they sign in.</p>}
        </>
      )}
      <p className="tamsu-note">
        Termination revokes Tamsu Cloud access, but cannot erase files already saved on another device.
      </p>
      {pending?.kind === "rename" && (
        <RenameDialog device={pending.device} list={list} onDone={() => setPending(null)} />
      )}
      {pending?.kind === "terminate" && (
        <TerminateDialog
          device={pending.device}
          onCancel={() => setPending(null)}
          onConfirm={async () => {
            const failure = await list.terminate(pending.device ? pending.device.id : "others");
            setError(failure);
            setPending(null);
          }}
        />
      )}
    </div>
  );
}

function RenameDialog({ device, list, onDone }: { device: Device; list: DeviceList; onDone: () => void }) {
  const [name, setName] = useState(deviceName(device));
  const [busy, setBusy] = useState(false);
  useEscapeLayer(onDone);
  const [error, setError] = useState<string | null>(null);
  const save = async () => {
    setBusy(true);
    const failure = await list.rename(device.id, name);
    setBusy(false);
    if (failure) setError(failure);
    else onDone();
  };
  return (
    <div role="dialog" aria-modal="true" aria-label="Rename this device" className="tamsu-settings-confirm">
      <h3>Rename this device</h3>
      <p>Use a name that helps you recognize this session in Tamsu.</p>
      <label>
        Device name
        <input
          value={name}
          maxLength={RENAME_LIMIT}
          autoFocus
          onChange={(event) => setName(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter") void save();
          }}
        />
      </label>
      {error && <p role="alert">{error}</p>}
      <button type="button" onClick={onDone}>
        Cancel
      </button>
      <button type="button" disabled={busy} onClick={() => void save()}>
        {busy ? "Saving…" : "Save"}
      </button>
    </div>
  );
}

function TerminateDialog({
  device,
  onCancel,
  onConfirm,
}: {
  device: Device | null;
  onCancel: () => void;
  onConfirm: () => Promise<void>;
}) {
  const [busy, setBusy] = useState(false);
  useEscapeLayer(() => !busy && onCancel());
  const title = device ? `Terminate ${deviceName(device)}?` : "Terminate all other sessions?";
  return (
    <div role="alertdialog" aria-modal="true" aria-label={title} className="tamsu-settings-confirm">
      <h3>{title}</h3>
      <p>
        Tamsu will revoke every Cloud session on {device ? "this device" : "the other devices"}. Local files already
        stored there will not be erased.
      </p>
      <button type="button" disabled={busy} onClick={onCancel}>
        Cancel
      </button>
      <button
        type="button"
        disabled={busy}
        onClick={() => {
          setBusy(true);
          void onConfirm();
        }}
      >
        {busy ? "Terminating…" : "Terminate access"}
      </button>
    </div>
  );
}

export function AppearanceSection() {
  const [mode, setMode] = useState<ThemeMode>(storedThemeMode);
  const [chat, setChat] = useState<ChatTheme>(storedChatThemeValue);
  const groups = useMemo(
    () => [
      {
        title: "App appearance",
        name: "Theme mode",
        choices: THEME_MODE_CHOICES,
        value: mode,
        hint: null,
        pick: (v: string) => (setThemeMode(v as ThemeMode), setMode(v as ThemeMode)),
      },
      {
        title: "Chat theme",
        name: "Chat theme",
        choices: CHAT_THEME_CHOICES,
        value: chat,
        hint: "Changes conversation backgrounds and message colors on this computer.",
        pick: (v: string) => (setChatTheme(v as ChatTheme), setChat(v as ChatTheme)),
      },
    ],
    [mode, chat],
  );
  return (
    <div className="tamsu-settings-appearance">
      {groups.map((group) => (
        <fieldset key={group.name} role="radiogroup" aria-label={group.name}>
          <legend>{group.title}</legend>
          {group.hint && <p className="tamsu-note">{group.hint}</p>}
          {group.choices.map((choice) => (
            <label key={choice.value}>
              <input
                type="radio"
                name={group.name}
                value={choice.value}
                checked={group.value === choice.value}
                aria-label={group.name === "Chat theme" ? `${choice.label} chat theme` : choice.label}
                onChange={() => group.pick(choice.value)}
              />
              <span>
                <strong>{choice.label}</strong>
                <span className="tamsu-note">{choice.description}</span>
              </span>
            </label>
          ))}
        </fieldset>
      ))}
    </div>
  );
}
