// Where the signed-in session lives: the back end's secret store inside the
// desktop, memory in a plain browser. Saves and clears win over loads that
// started before them. One for the page: the session is the desktop's, the
// same for every window, and this is the page's copy of it.
import { desktopCommandOnDemand } from "../bridge/commandsOnDemand";
import { desktopAnswer, invokeDesktopCommand, isDesktopShell } from "../bridge/desktop";
import { Signal } from "../shared/store";

export interface CloudSessionEntry {
  token: string;
  accountId: string;
  expiresAt: string;
  deviceId: string | null;
}

// Same for every window: the stored session is the program's, kept by the back end (or the browser's storage).
let cache: { entry: CloudSessionEntry | null } | null = null;
let pending: Promise<CloudSessionEntry | null> | null = null;
let generation = 0;
let memory: CloudSessionEntry | null = null;
let warned = false;

function readEntry(value: unknown): CloudSessionEntry | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (typeof v.token !== "string" || typeof v.accountId !== "string" || !v.token || !v.accountId) return null;
  return {
    token: v.token,
    accountId: v.accountId,
    expiresAt: String(v.expiresAt ?? ""),
    deviceId: typeof v.deviceId === "string" ? v.deviceId : null,
  };
}

declare global {
  interface Window {
    // `answered` holds the answer once it came.
    __TAMSU_BOOTSTRAP__?: { session?: Promise<unknown>; answered?: { value: unknown } };
  }
}

// The answer the page's bootstrap asked for before the scripts loaded (index.html): taken by the first load,
// dropped by a save or clear, which a later load must see.
function takeAskedAtStart(): Promise<unknown> | undefined {
  const bootstrap = window.__TAMSU_BOOTSTRAP__;
  const asked = bootstrap?.session;
  if (bootstrap) {
    delete bootstrap.session;
    delete bootstrap.answered;
  }
  return asked;
}

// The bootstrap's answer, once it came and before any load took it, becomes what this page knows.
function takeAnsweredAtStart() {
  const answered = window.__TAMSU_BOOTSTRAP__?.answered;
  if (!answered || cache || pending || !isDesktopShell()) return;
  takeAskedAtStart();
  cache = { entry: readEntry(answered.value) };
}

async function loadRaw(): Promise<CloudSessionEntry | null> {
  if (isDesktopShell()) {
    const asked = takeAskedAtStart();
    // Asked at once, before the views are drawn: the command takes no arguments, so it needs no table.
    return readEntry(
      await (asked ? desktopAnswer("cloud_session_load", () => asked) : invokeDesktopCommand("cloud_session_load")),
    );
  }
  if (!warned) {
    warned = true;
    console.warn("[cloud-session] The session is kept in memory only in this browser; a restart signs you out.");
  }
  return memory ? { ...memory } : null;
}

export const cloudSessionStore = {
  /** Told the account now signed in (null: none) each time it changes. */
  changed: new Signal<[accountId: string | null]>(),
  /** Told when the user signed out. */
  signedOut: new Signal(),

  /** The stored session if this page knows it already, without waiting; null when it must be loaded. */
  known(): { entry: CloudSessionEntry | null } | null {
    takeAnsweredAtStart();
    return cache ? { entry: cache.entry ? { ...cache.entry } : null } : null;
  },

  load(): Promise<CloudSessionEntry | null> {
    takeAnsweredAtStart();
    if (cache) return Promise.resolve(cache.entry ? { ...cache.entry } : null);
    if (pending) return pending;
    const started = generation;
    const load = loadRaw().then(
      (entry) => {
        if (started === generation) cache = { entry };
        if (pending === load) pending = null;
        return entry ? { ...entry } : null;
      },
      (error) => {
        if (pending === load) pending = null;
        cache = null;
        throw error;
      },
    );
    pending = load;
    return load;
  },

  // Saving another account announces the change unless the caller holds the
  // announcement back (see announce) until the back end has moved to that
  // account's storage; otherwise listeners reload from the old storage.
  // Resolves whether the account changed.
  async save(entry: CloudSessionEntry, options: { announce?: boolean } = {}): Promise<boolean> {
    generation += 1;
    takeAskedAtStart();
    pending = null;
    const previous = cache?.entry?.accountId ?? null;
    if (isDesktopShell()) {
      await desktopCommandOnDemand("cloud_session_store", {
        token: entry.token,
        accountId: entry.accountId,
        expiresAt: entry.expiresAt,
        deviceId: entry.deviceId,
      });
    } else {
      memory = { ...entry };
    }
    cache = { entry: { ...entry } };
    const changed = previous !== entry.accountId;
    if (changed && options.announce !== false) this.announce(entry.accountId);
    return changed;
  },

  announce(accountId: string | null) {
    this.changed.notify(accountId);
  },

  async clear(): Promise<void> {
    generation += 1;
    takeAskedAtStart();
    pending = null;
    if (isDesktopShell()) await desktopCommandOnDemand("cloud_session_clear");
    else memory = null;
    cache = { entry: null };
    this.announce(null);
  },

  async signOut(): Promise<void> {
    await this.clear();
    this.signedOut.notify();
  },

  // For tests: forget what this page knows.
  reset() {
    cache = null;
    pending = null;
    memory = null;
    generation += 1;
    takeAskedAtStart();
  },
};
