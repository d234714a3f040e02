// The fake cloud answers the run of a request as the cloud does: a fallback run asked for it, else a
// desktop's lease on it while held, else none.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { CloudAccount } from "../../src/cloud/account";
import { CloudApiClient } from "../../src/cloud/api";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { fakeCloudForBlock } from "../support/fakeCloud";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";

const fake = fakeCloudForBlock();
let desktop: FakeDesktop;
beforeEach(() => {
  desktop = installFakeDesktop();
});
afterEach(() => desktop.uninstall());

describe("the run of a request in the fake cloud", () => {
  it("is none, then the desktop's lease, and a fallback run asked for it", async () => {
    const client = new CloudApiClient({ origin: fake.origin() });
    const account = new CloudAccount({ client });
    await account.signUp({ email: "ada@example.test", password: "long enough" });
    const me = String(account.state.account!.accountId);
    account.dispose();
    const token = (await cloudSessionStore.load())!.token;
    expect(await client.fallbackRunForRequest(token, "msg_asked")).toBeNull();
    const claim = {
      requestMessageId: "msg_asked",
      sessionId: "session:s",
      ownerAccountId: me,
      requesterAccountId: me,
      prompt: "hi",
      idempotencyKey: "request:msg_asked",
      claimId: "claim-1",
    };
    const lease = await client.claimDesktopRun(token, claim);
    expect(await client.fallbackRunForRequest(token, "msg_asked")).toMatchObject({
      runId: lease?.runId,
      status: "leased",
    });
    expect(await client.fallbackRunForRequest(token, "msg_other")).toBeNull();
    const fallback = await fetch(`${fake.origin()}/v1/cloud/agent-runs/claim`, {
      method: "POST",
      headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
      body: JSON.stringify({
        ...claim,
        requestMessageId: "msg_later",
        idempotencyKey: "cloud-agent-fallback:msg_later",
      }),
    });
    expect(fallback.status).toBe(200);
    expect(await client.fallbackRunForRequest(token, "msg_later")).toMatchObject({
      status: "queued",
      requestMessageId: "msg_later",
    });
  });
});
