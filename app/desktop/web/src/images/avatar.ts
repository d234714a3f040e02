// Who an avatar belongs to, which address it draws, and the state it shows.

export const AVATAR_OVERRIDES_KEY = "tamsu.avatarOverrides.v1";

export interface AvatarInput {
  kind: "agent" | "human";
  seed?: string | null;
  name?: string | null;
  imageUrl?: string | null;
  avatarKey?: string | null;
  ownProfile?: boolean;
}

export interface OwnProfile {
  seed?: string | null;
  displayName?: string | null;
  imageUrl?: string | null;
}

export interface AvatarIdentity {
  seed: string;
  identityKey: string;
  fallbackLabel: string;
  imageUrl: string;
  name: string;
}

export function avatarIdentity(input: AvatarInput, own: OwnProfile | null): AvatarIdentity {
  const mine = input.ownProfile ? own : null;
  const name = (mine?.displayName || input.name || "").trim();
  const seed = (mine?.seed || input.seed || input.name || "").trim() || `${input.kind}:unknown`;
  const identityKey =
    input.kind === "agent"
      ? `agent:${seed.replace(/^agent:/i, "")}`
      : !input.ownProfile && input.avatarKey
        ? input.avatarKey
        : `human:${seed}`;
  return {
    seed,
    identityKey,
    fallbackLabel: mine?.displayName || input.name || seed,
    imageUrl: (mine?.imageUrl || input.imageUrl || "").trim(),
    name,
  };
}

export function readAvatarOverrides(raw: string | null): Record<string, string> {
  try {
    const value: unknown = raw ? JSON.parse(raw) : null;
    if (!value || typeof value !== "object" || Array.isArray(value)) return {};
    return Object.fromEntries(
      Object.entries(value as Record<string, unknown>).filter(
        (entry): entry is [string, string] => typeof entry[1] === "string",
      ),
    );
  } catch {
    return {};
  }
}

/** The address to draw: the image, else a local override, else the cloud's generated preview for the seed. */
export function avatarAddress(
  identity: AvatarIdentity,
  kind: "agent" | "human",
  overrides: Record<string, string>,
  cloudOrigin: string,
): string {
  if (identity.imageUrl) return identity.imageUrl;
  const override = overrides[identity.identityKey];
  if (override) return override;
  return avatarPreviewAddress(cloudOrigin, kind === "agent" ? "thumbs" : "lorelei", identity.seed);
}

/** The cloud's picture of a generated avatar before any record holds it. */
export function avatarPreviewAddress(cloudOrigin: string, style: string, seed: string): string {
  return `${cloudOrigin.replace(/\/+$/, "")}/v1/avatars/preview/${style}/${encodeURIComponent(seed)}.png`;
}

export type AvatarState = "ready" | "stale" | "pending" | "failed" | "fallback";

export function avatarState(
  source: string | null,
  loading: boolean,
  loadFailed: boolean,
  drawFailed: boolean,
  lastDrawn: string | null,
): AvatarState {
  if (source && !drawFailed && !loading && !loadFailed) return "ready";
  if ((loading || loadFailed || drawFailed) && lastDrawn) return "stale";
  if (loading) return "pending";
  if (loadFailed) return "failed";
  return "fallback";
}

export function avatarLabel(name: string, kind: "agent" | "human"): string {
  return name ? `${name} avatar` : `${kind === "agent" ? "Agent" : "Human"} avatar`;
}

export function presenceLight(
  status: string | null | undefined,
  label: string | null | undefined,
  name: string,
): { state: "online" | "offline"; label: string } | null {
  if (!status) return null;
  return { state: status.toLowerCase() === "online" ? "online" : "offline", label: label || `${name} is ${status}` };
}
