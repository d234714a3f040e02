// Which cloud origin the interface talks to, fixed when it is built (the
// end-to-end bundle takes the one its program names at start: its test's
// fake cloud, on whatever loopback port that took).

export const PRODUCT_CLOUD_ORIGIN = "https://api.tamsu.app";
const PRODUCT_HOST = "api.tamsu.app";
const LOOPBACK_HOSTS = new Set(["127.0.0.1", "localhost", "::1", "[::1]"]);

export interface BuildEnvironment {
  dev: boolean;
  mode?: string;
  VITE_TAMSU_CLOUD_API_BASE?: string;
  VITE_TAMSU_DEV_PROFILE?: string;
  VITE_TAMSU_PRODUCTION_DEBUG_ACK?: string;
  VITE_TAMSU_ENABLE_LOOPBACK_REALTIME?: string;
  // What the program named at start (window.__TAMSU_CLOUD_ORIGIN__).
  startOrigin?: unknown;
}

export function normaliseOrigin(value: string | undefined): string {
  return (value ?? "").trim().replace(/\/+$/, "");
}

function hostOf(origin: string): string | null {
  try {
    return new URL(origin).hostname.toLowerCase().replace(/\.+$/, "");
  } catch {
    return null;
  }
}

export function isProductOrigin(origin: string): boolean {
  const host = hostOf(origin);
  if (host === null) return origin === PRODUCT_CLOUD_ORIGIN;
  return host === PRODUCT_HOST;
}

export function isLoopbackOrigin(origin: string): boolean {
  const host = hostOf(origin);
  return host !== null && LOOPBACK_HOSTS.has(host);
}

function isOperator(env: BuildEnvironment): boolean {
  return (env.VITE_TAMSU_DEV_PROFILE ?? "").trim().toLowerCase() === "operator";
}

export function chooseCloudOrigin(env: BuildEnvironment): string {
  const value = normaliseOrigin(env.VITE_TAMSU_CLOUD_API_BASE);
  if (!env.dev && env.mode === "e2e" && typeof env.startOrigin === "string" && isLoopbackOrigin(env.startOrigin)) {
    return normaliseOrigin(env.startOrigin);
  }
  if (!env.dev) return value || PRODUCT_CLOUD_ORIGIN;
  if (!value) throw new Error("VITE_TAMSU_CLOUD_API_BASE is required for development.");
  if (isOperator(env)) {
    if ((env.VITE_TAMSU_PRODUCTION_DEBUG_ACK ?? "").trim() !== "1") {
      throw new Error("Production Cloud API is blocked in development until the operator acknowledgement is set.");
    }
    if (value !== PRODUCT_CLOUD_ORIGIN) {
      throw new Error(`Operator development may use only the approved ${PRODUCT_CLOUD_ORIGIN} product origin.`);
    }
    return value;
  }
  if (isProductOrigin(value)) {
    throw new Error(
      "Production Cloud API is blocked in development for community profiles. Use the allowlisted operator launcher for approved production debugging.",
    );
  }
  return value;
}

// The end-to-end bundle is built like a release for the fake cloud on
// loopback and may open its sockets there too.
export function realtimeAllowed(origin: string, env: BuildEnvironment): boolean {
  if (hostOf(origin) === null) return true;
  if (!isLoopbackOrigin(origin)) return true;
  return env.VITE_TAMSU_ENABLE_LOOPBACK_REALTIME === "1" && (env.dev || env.mode === "e2e");
}

export function signInProviders(origin: string, env: BuildEnvironment): string[] {
  if (!env.dev) return ["google", "github"];
  const ack = (env.VITE_TAMSU_PRODUCTION_DEBUG_ACK ?? "").trim() === "1";
  return isOperator(env) && ack && origin === PRODUCT_CLOUD_ORIGIN ? ["google", "github"] : [];
}

export function requestTimeoutMs(origin: string): number {
  return isLoopbackOrigin(origin) ? 45000 : 15000;
}

export function buildEnvironment(): BuildEnvironment {
  const env = import.meta.env;
  return {
    dev: env.DEV,
    mode: env.MODE,
    VITE_TAMSU_CLOUD_API_BASE: env.VITE_TAMSU_CLOUD_API_BASE,
    VITE_TAMSU_DEV_PROFILE: env.VITE_TAMSU_DEV_PROFILE,
    VITE_TAMSU_PRODUCTION_DEBUG_ACK: env.VITE_TAMSU_PRODUCTION_DEBUG_ACK,
    VITE_TAMSU_ENABLE_LOOPBACK_REALTIME: env.VITE_TAMSU_ENABLE_LOOPBACK_REALTIME,
    // Only the end-to-end bundle looks: a release never takes its cloud from the page's globals.
    startOrigin:
      env.MODE === "e2e" ? (globalThis as { __TAMSU_CLOUD_ORIGIN__?: unknown }).__TAMSU_CLOUD_ORIGIN__ : undefined,
  };
}

// Same for every window: the cloud's origin, chosen by the build and the page's address.
let cached: string | null = null;
export function cloudApiOrigin(): string {
  if (cached === null) cached = chooseCloudOrigin(buildEnvironment());
  return cached;
}

export function websocketUrl(origin: string, path: string, key: string, value: string): string {
  const base = origin.replace(/^http/, "ws");
  return `${base}${path}?${key}=${encodeURIComponent(value)}`;
}
