// Auth-state records for the provider tests.
import type { AuthOption, AuthProviderRecord } from "../../src/providers/providerViews";

export function record(id: string, patch: Partial<AuthProviderRecord> = {}): AuthProviderRecord {
  return {
    id,
    label: id,
    statusSummary: "",
    loginHint: "",
    envVar: null,
    helpUrl: null,
    supportsOauth: false,
    supportsApiKey: true,
    configured: false,
    authority: null,
    baseUrl: null,
    preferredModel: null,
    options: [],
    ...patch,
  };
}

export function option(method: "OAuth" | "API key", patch: Partial<AuthOption> = {}): AuthOption {
  return {
    value: "profile:a",
    method,
    label: "Account",
    detail: "tamsu auth.json",
    active: false,
    profileId: "profile:a",
    ...patch,
  };
}
