// Publishing the local provider credential for the cloud's fallback runs:
// only for the intent's own account and device, only over https or to a
// loopback cloud, and never into a log.
import { desktopCommand } from "../bridge/commands";
import type { CloudApiClient, Json } from "../cloud/api";
import { isLoopbackOrigin } from "../cloud/origin";
import { cloudSessionStore } from "../cloud/sessionStore";

export interface ProviderAuthSyncIntent {
  accountId: string;
  deviceId: string | null;
  providerId: string;
  authChoice?: string | null;
  model?: string | null;
  configured: boolean;
  reason: string;
  revision: number;
}

export type SyncResult = "complete" | "not-ready" | "stale";

export function secureCloudOrigin(origin: string): boolean {
  return origin.startsWith("https://") || (origin.startsWith("http://") && isLoopbackOrigin(origin));
}

export async function publishProviderAuth(
  client: CloudApiClient,
  intent: ProviderAuthSyncIntent,
  current: () => number,
): Promise<SyncResult> {
  const stored = await cloudSessionStore.load().catch(() => null);
  if (!stored) return "not-ready";
  if (
    stored.accountId !== intent.accountId ||
    (intent.deviceId && stored.deviceId && stored.deviceId !== intent.deviceId)
  )
    return "stale";
  if (!secureCloudOrigin(client.origin)) return "not-ready";
  const removal = intent.reason === "profile-removed" || intent.reason === "provider-logout";
  if (!intent.configured) {
    if (!removal) return "not-ready";
    for (let i = 0; i < 16; i += 1) {
      if (current() !== intent.revision) return "stale";
      const snapshot = await client.currentProviderAuthSnapshot(stored.token, intent.providerId);
      const id = snapshot?.snapshotId ?? snapshot?.id;
      if (!snapshot || typeof id !== "string") break;
      await client.revokeProviderAuthSnapshot(stored.token, id);
    }
    return "complete";
  }
  const payload = await desktopCommand<Json | null>("desktop_cloud_provider_auth_snapshot_payload", {
    provider: intent.providerId,
    authChoice: intent.authChoice ?? null,
    model: intent.model ?? null,
  });
  if (!payload) return "not-ready";
  if (current() !== intent.revision) return "stale";
  try {
    await client.publishProviderAuthSnapshot(stored.token, {
      ...payload,
      accountId: stored.accountId,
      deviceId: stored.deviceId,
    });
  } catch {
    // the payload holds a credential: only the area goes into the report
    console.warn("[cloud-provider-auth-sync] publish failed");
    return "not-ready";
  }
  return "complete";
}
