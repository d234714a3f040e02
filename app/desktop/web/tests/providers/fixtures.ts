// Auth-state records for the provider tests.
import type { AuthOption, AuthProviderRecord } from "../../src/providers/providerViews";
import tableRecords from "./tableRecords.json";

// What the back end sends from the runtime's provider table for each known
// provider where nothing is set up (the back end's auth providers test checks
// it against the table; the chromium tests read it too).
const TABLE: Record<string, Partial<AuthProviderRecord>> = tableRecords;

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
    local: false,
    methodTitle: null,
    methodDetail: null,
    modelNameHints: [],
    modelHintRank: 0,
    modelPreferences: [],
    ...TABLE[id],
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
