// The device's P-256 key pair (kept by the back end) and the device record
// sent with every sign-in.
import { desktopCommandOnDemand } from "../bridge/commandsOnDemand";
import { invokeDirect, isDesktopShell } from "../bridge/desktop";
import type { DeviceRegistration } from "./api";

export interface DeviceKeyPair {
  privateKeyPkcs8: string;
  publicKeySpki: string;
  keyAlgorithm: "p256";
}

const UNAVAILABLE = "Secure installation identity is unavailable on this device.";
// Same for every window: the device's key pair, one for the device.
let memoryPair: DeviceKeyPair | null = null;

function toBase64Url(bytes: ArrayBuffer): string {
  const raw = String.fromCharCode(...new Uint8Array(bytes));
  return btoa(raw).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function fromBase64Url(text: string): Uint8Array {
  const padded = text.replace(/-/g, "+").replace(/_/g, "/") + "===".slice(0, (4 - (text.length % 4)) % 4);
  const raw = atob(padded);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i += 1) out[i] = raw.charCodeAt(i);
  return out;
}

const ALGORITHM = { name: "ECDSA", namedCurve: "P-256" } as const;
const SIGNATURE = { name: "ECDSA", hash: "SHA-256" } as const;

function subtle(): SubtleCrypto {
  const s = typeof crypto !== "undefined" ? crypto.subtle : undefined;
  if (!s) throw new Error(UNAVAILABLE);
  return s;
}

// The stored pair is used only when both keys import and a signature made
// with one verifies with the other.
export async function selfCheck(pair: unknown): Promise<boolean> {
  try {
    const p = pair as DeviceKeyPair;
    if (p?.keyAlgorithm !== "p256" || typeof p.privateKeyPkcs8 !== "string" || typeof p.publicKeySpki !== "string")
      return false;
    const s = subtle();
    const privateKey = await s.importKey("pkcs8", fromBase64Url(p.privateKeyPkcs8) as BufferSource, ALGORITHM, false, [
      "sign",
    ]);
    const publicKey = await s.importKey("spki", fromBase64Url(p.publicKeySpki) as BufferSource, ALGORITHM, false, [
      "verify",
    ]);
    const challenge = crypto.getRandomValues(new Uint8Array(32));
    const signature = await s.sign(SIGNATURE, privateKey, challenge);
    return await s.verify(SIGNATURE, publicKey, signature, challenge);
  } catch {
    return false;
  }
}

export async function generateKeyPair(): Promise<DeviceKeyPair> {
  const s = subtle();
  const pair = await s.generateKey(ALGORITHM, true, ["sign", "verify"]);
  return {
    privateKeyPkcs8: toBase64Url(await s.exportKey("pkcs8", pair.privateKey)),
    publicKeySpki: toBase64Url(await s.exportKey("spki", pair.publicKey)),
    keyAlgorithm: "p256",
  };
}

// The stored pair, replaced only when none is stored, it is unreadable or
// its self-check fails.
export async function loadOrCreateDeviceKeyPair(): Promise<DeviceKeyPair> {
  let stored: unknown = null;
  try {
    stored = isDesktopShell() ? await desktopCommandOnDemand("cloud_device_identity_load") : memoryPair;
  } catch {
    stored = null;
  }
  if (stored && (await selfCheck(stored))) return stored as DeviceKeyPair;
  const fresh = await generateKeyPair();
  if (isDesktopShell()) await desktopCommandOnDemand("cloud_device_identity_store", { identity: fresh });
  else memoryPair = fresh;
  return fresh;
}

interface SystemMetadata {
  displayName?: string | null;
  platform?: string | null;
  osVersion?: string | null;
  timeZone?: string | null;
  countryCode?: string | null;
}

export function approximateLocation(
  timeZone: string | null | undefined,
  countryCode: string | null | undefined,
  language = "en",
): string {
  const parts: string[] = [];
  const zone = (timeZone ?? "").split("/").pop()?.replace(/_/g, " ") ?? "";
  if (zone && zone !== "UTC") parts.push(zone);
  if (countryCode) {
    try {
      const name = new Intl.DisplayNames([language], { type: "region" }).of(countryCode.toUpperCase());
      if (name) parts.push(name);
    } catch {
      // an unknown region code adds nothing
    }
  }
  return parts.join(", ");
}

export function browserDevice(userAgent: string): { displayName: string; platform: string; osVersion: string | null } {
  if (/Mac OS X|Macintosh/.test(userAgent)) {
    const version = /Mac OS X ([0-9_.]+)/.exec(userAgent)?.[1]?.replace(/_/g, ".") ?? null;
    return { displayName: "Mac", platform: "macos", osVersion: version };
  }
  if (/Windows/.test(userAgent))
    return {
      displayName: "Windows PC",
      platform: "windows",
      osVersion: /Windows NT ([0-9.]+)/.exec(userAgent)?.[1] ?? null,
    };
  if (/Linux|X11/.test(userAgent)) return { displayName: "Linux computer", platform: "linux", osVersion: null };
  return { displayName: "Tamsu desktop", platform: "desktop", osVersion: null };
}

// Same for every window: the device's registration, one for the device.
let registration: Promise<DeviceRegistration> | null = null;

async function computeRegistration(): Promise<DeviceRegistration> {
  const pair = await loadOrCreateDeviceKeyPair();
  let meta: SystemMetadata | null = null;
  if (isDesktopShell()) {
    try {
      meta = (await desktopCommandOnDemand<SystemMetadata>("cloud_device_system_metadata")) ?? null;
    } catch {
      meta = null;
    }
  }
  const fromBrowser = browserDevice(typeof navigator !== "undefined" ? navigator.userAgent : "");
  let appVersion = "web";
  if (isDesktopShell()) {
    try {
      appVersion = String((await invokeDirect("plugin:app|version")) ?? "");
    } catch {
      appVersion = "";
    }
  }
  return {
    displayName: meta?.displayName || fromBrowser.displayName,
    platform: meta?.platform || fromBrowser.platform,
    osVersion: meta ? (meta.osVersion ?? null) : fromBrowser.osVersion,
    appVersion,
    approximateLocation: meta ? approximateLocation(meta.timeZone, meta.countryCode) : "",
    publicKey: pair.publicKeySpki,
    keyAlgorithm: "p256",
  };
}

// Computed once per page; a failure is forgotten so the next sign-in tries again.
export function deviceRegistration(): Promise<DeviceRegistration> {
  if (!registration) {
    const started = computeRegistration();
    registration = started;
    started.catch(() => {
      if (registration === started) registration = null;
    });
  }
  return registration;
}

/** @internal Lets a test start from a device without an identity. */
export function resetDeviceIdentityForTests() {
  registration = null;
  memoryPair = null;
}
