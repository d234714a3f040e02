// The account's active devices: the list from the cloud (cached per account),
// and the optimistic rename, confirm and terminate changes.
import type { Json } from "../cloud/api";
import { cloudSessionStore } from "../cloud/sessionStore";
import { Signal, type Readable } from "../shared/store";

export interface Device {
  id: string;
  displayName: string;
  platform: string;
  osVersion: string;
  appVersion: string;
  location: string;
  lastActiveAt: string | null;
  current: boolean;
  needsReview: boolean;
}

export interface DevicesPort {
  list(): Promise<unknown>;
  rename(deviceId: string, name: string, operationId: string): Promise<unknown>;
  confirm(deviceId: string, operationId: string): Promise<unknown>;
  terminate(deviceId: string, operationId: string): Promise<unknown>;
  terminateOthers(operationId: string): Promise<unknown>;
}

const text = (v: unknown) => (typeof v === "string" ? v.trim() : "");

export function readDevice(raw: unknown, currentDeviceId: string | null): Device | null {
  if (!raw || typeof raw !== "object") return null;
  const d = raw as Json;
  const id = text(d.deviceId) || text(d.id);
  if (!id) return null;
  const flagged = d.isCurrent === true || d.current === true || d.isCurrentDevice === true;
  return {
    id,
    displayName: text(d.displayName),
    platform: text(d.platform),
    osVersion: text(d.osVersion),
    appVersion: text(d.appVersion),
    location: text(d.approximateLocation) || text(d.location),
    lastActiveAt: text(d.lastActiveAt) || text(d.lastSeenAt) || text(d.updatedAt) || null,
    current: currentDeviceId ? id === currentDeviceId : flagged,
    needsReview: d.status === "pending_review",
  };
}

export function readDevices(reply: unknown, currentDeviceId: string | null): Device[] {
  const list = Array.isArray(reply)
    ? reply
    : reply && typeof reply === "object" && Array.isArray((reply as Json).devices)
      ? ((reply as Json).devices as unknown[])
      : [];
  return list.map((d) => readDevice(d, currentDeviceId)).filter((d): d is Device => d !== null);
}

const PLATFORM_NAMES: Record<string, string> = { ios: "iPhone", macos: "Mac" };

export function deviceName(device: Device): string {
  return device.displayName || PLATFORM_NAMES[device.platform] || "Tamsu device";
}

export function deviceDetails(device: Device): string {
  return [device.platform, device.osVersion, device.appVersion ? `Tamsu ${device.appVersion}` : ""]
    .filter(Boolean)
    .join(" · ");
}

export function activityText(device: Device, now: number): string {
  const at = device.lastActiveAt ? Date.parse(device.lastActiveAt) : NaN;
  let when = "";
  if (Number.isFinite(at)) {
    const seconds = Math.max(0, (now - at) / 1000);
    if (seconds < 60) when = "Active just now";
    else if (seconds < 3600) when = `Active ${Math.floor(seconds / 60)} min ago`;
    else if (seconds < 86400) when = `Active ${Math.floor(seconds / 3600)} hr ago`;
    else when = `Last active ${new Date(at).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" })}`;
  }
  return [device.location, when].filter(Boolean).join(" · ");
}

export const RENAME_LIMIT = 80;

export function checkDeviceName(name: string): string | null {
  const trimmed = name.trim();
  return trimmed.length >= 1 && trimmed.length <= RENAME_LIMIT
    ? null
    : "Enter a device name between 1 and 80 characters.";
}

const randomId = () =>
  typeof crypto !== "undefined" && typeof crypto.randomUUID === "function"
    ? crypto.randomUUID()
    : `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;

export interface DevicesState {
  devices: Device[];
  loaded: boolean;
  loading: boolean;
  error: string | null;
}

// One list per account, kept until sign-out.
export class DeviceList implements Readable<DevicesState> {
  state: DevicesState = { devices: [], loaded: false, loading: false, error: null };
  private readonly changed = new Signal();
  private confirmIds = new Map<string, string>();
  private generation = 0;

  constructor(
    private port: DevicesPort,
    private currentDeviceId: string | null,
    private newId: () => string = randomId,
  ) {}

  readonly subscribe = this.changed.subscribe;
  getSnapshot = () => this.state;

  private set(change: Partial<DevicesState>) {
    this.state = { ...this.state, ...change };
    this.changed.notify();
  }

  async load(quiet = false) {
    const generation = ++this.generation;
    if (!quiet) this.set({ loading: true, error: null });
    try {
      const devices = readDevices(await this.port.list(), this.currentDeviceId);
      if (generation === this.generation) this.set({ devices, loaded: true, loading: false, error: null });
    } catch (error) {
      if (generation !== this.generation) return;
      this.set({
        loading: false,
        error: quiet && this.state.loaded ? this.state.error : messageOf(error, "Could not load active devices."),
      });
    }
  }

  async rename(deviceId: string, name: string): Promise<string | null> {
    const invalid = checkDeviceName(name);
    if (invalid) return invalid;
    const before = this.state.devices;
    const trimmed = name.trim();
    this.generation += 1;
    this.set({ devices: before.map((d) => (d.id === deviceId ? { ...d, displayName: trimmed } : d)) });
    try {
      await this.port.rename(deviceId, trimmed, this.newId());
      return null;
    } catch {
      this.set({ devices: restore(this.state.devices, before, [deviceId]) });
      return "Could not rename this device.";
    }
  }

  async confirm(deviceId: string): Promise<string | null> {
    // The same operation id until the confirmation goes through, so a retry is safe.
    const operationId = this.confirmIds.get(deviceId) ?? this.newId();
    this.confirmIds.set(deviceId, operationId);
    try {
      await this.port.confirm(deviceId, operationId);
      this.confirmIds.delete(deviceId);
      this.set({ devices: this.state.devices.map((d) => (d.id === deviceId ? { ...d, needsReview: false } : d)) });
      return null;
    } catch {
      return "Could not confirm this device.";
    }
  }

  async terminate(target: "others" | string): Promise<string | null> {
    const before = this.state.devices;
    const gone = target === "others" ? before.filter((d) => !d.current).map((d) => d.id) : [target];
    this.generation += 1;
    this.set({ devices: before.filter((d) => !gone.includes(d.id)) });
    try {
      if (target === "others") await this.port.terminateOthers(this.newId());
      else await this.port.terminate(target, this.newId());
      return null;
    } catch {
      this.set({ devices: restore(this.state.devices, before, gone) });
      return "Could not update active devices. Try again.";
    }
  }
}

// Puts back the given devices as they were, in their old order.
function restore(now: Device[], before: Device[], ids: string[]): Device[] {
  const current = new Map(now.map((d) => [d.id, d]));
  const back = before.map((d) => (ids.includes(d.id) ? d : current.get(d.id))).filter((d): d is Device => Boolean(d));
  const known = new Set(back.map((d) => d.id));
  return [...back, ...now.filter((d) => !known.has(d.id))];
}

function messageOf(error: unknown, fallback: string): string {
  return error instanceof Error && error.message ? error.message : fallback;
}

/** A window's device list of each account, made at first use and dropped at sign-out. */
export class DeviceLists {
  private readonly lists = new Map<string, DeviceList>();
  private listening = false;

  of(accountId: string, make: () => DeviceList): DeviceList {
    if (!this.listening) {
      this.listening = true;
      cloudSessionStore.signedOut.subscribe(() => this.lists.clear());
    }
    let list = this.lists.get(accountId);
    if (!list) {
      list = make();
      this.lists.set(accountId, list);
    }
    return list;
  }
}

declare module "../window/windowState" {
  interface WindowState {
    /** The active devices of each account, loaded once. */
    readonly devices: DeviceLists;
  }
}
