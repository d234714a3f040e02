// Cloud fallback runs: when the device of another account cannot answer a
// request to its agent, the requester asks the cloud to run that agent. One
// claim per key at a time, a claimed key never again, and the notice a
// requester sees when no answer came.
import type { CloudApiClient, Json } from "../cloud/api";
import type { LeaseRequest } from "./lease";

export type ClaimDisposition =
  "claimed" | "in-flight" | "already-claimed" | "not-signed-in" | "terminal-failure" | "retryable-failure";

// The run request of a fallback claim is that of a lease, without a route (the cloud runs the owner's own).
export type FallbackRunRequest = Omit<LeaseRequest, "runtimeRoute">;

const RUN_OWNS = new Set(["queued", "leased", "running", "completed"]);
const RETRYABLE = new Set(["network_error", "owner_online", "agent_not_available", "rate_limited", "server_error"]);

export const directFallbackKey = (requestId: string, ownerAccountId: string) =>
  `cloud-agent-fallback:${requestId}:${ownerAccountId}`;

// How long a request to another account's agent waits for an answer before the notice shows.
export const NO_REPLY_NOTICE_MS = import.meta.env.MODE === "e2e" ? 4000 : 120000;
export const NO_REPLY_NOTICE = "Cloud Agent did not reply yet. The owner device may be offline or still starting.";
export const FALLBACK_RETRY_MS = 5000;

const runStatus = (reply: unknown): string => {
  const r = reply as { run?: { status?: unknown }; status?: unknown } | null;
  const status = r?.run?.status ?? r?.status;
  return typeof status === "string" ? status : "";
};

export class FallbackClaims {
  private readonly inFlight = new Set<string>();
  private readonly claimed = new Set<string>();
  // Keys the cloud refused for good: not asked again on this page.
  private readonly refused = new Set<string>();

  constructor(
    private readonly client: Pick<CloudApiClient, "claimFallbackRun">,
    private readonly token: () => Promise<string | null>,
    private readonly report: (line: string, detail: unknown) => void = (line, detail) => console.warn(line, detail),
  ) {}

  async claim(request: FallbackRunRequest): Promise<ClaimDisposition> {
    const key = request.idempotencyKey;
    if (this.inFlight.has(key)) return "in-flight";
    if (this.claimed.has(key)) return "already-claimed";
    if (this.refused.has(key)) return "terminal-failure";
    this.inFlight.add(key);
    try {
      const token = await this.token().catch(() => null);
      if (!token) return "not-signed-in";
      const reply = await this.client.claimFallbackRun(token, request as unknown as Json);
      if (RUN_OWNS.has(runStatus(reply))) {
        this.claimed.add(key);
        return "claimed";
      }
      this.refused.add(key);
      this.report("[cloud-agent-fallback] claim failed", { code: null, status: 200, disposition: "terminal" });
      return "terminal-failure";
    } catch (error) {
      const e = error as { code?: unknown; status?: unknown };
      const code = typeof e?.code === "string" ? e.code : null;
      const retry = code !== null && RETRYABLE.has(code);
      this.report("[cloud-agent-fallback] claim failed", {
        code,
        status: typeof e?.status === "number" ? e.status : 0,
        disposition: retry ? "retry" : "terminal",
      });
      if (!retry) this.refused.add(key);
      return retry ? "retryable-failure" : "terminal-failure";
    } finally {
      this.inFlight.delete(key);
    }
  }
}

/** Whether the candidates are worth looking at again after 5 s. */
export const claimAgain = (dispositions: readonly ClaimDisposition[]) =>
  dispositions.some((d) => d === "retryable-failure" || d === "in-flight");
