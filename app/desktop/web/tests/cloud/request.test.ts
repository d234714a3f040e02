import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { INCOMPLETE_INSTALLATION } from "../../src/bridge/desktop";
import { desktopFetch } from "../../src/bridge/http";
import { signInErrorText } from "../../src/app/signInErrors";
import { CloudApiClient } from "../../src/cloud/api";
import { CloudAuthError, isRetryableCloudFailure, ReplyMemo } from "../../src/cloud/request";
import { chooseCloudOrigin, realtimeAllowed, requestTimeoutMs } from "../../src/cloud/origin";
import { TestServer } from "./../support/httpServer";
import { installFakeDesktop } from "../support/fakeDesktop";

let server: TestServer;
beforeAll(async () => {
  server = await new TestServer().start();
});
afterAll(() => server.stop());

async function failure(p: Promise<unknown>): Promise<CloudAuthError> {
  try {
    await p;
  } catch (e) {
    if (e instanceof CloudAuthError) return e;
    throw e;
  }
  throw new Error("no failure");
}

describe("cloud request core", () => {
  it("maps error replies to code, status and message", async () => {
    const client = new CloudApiClient({ origin: server.origin });
    const cases: Array<[number, unknown, boolean, string, string]> = [
      [409, { errorCode: "not_a_known_code" }, false, "unknown", "Could not load account."],
      [400, "<html>oops</html>", true, "unknown", "Could not load account."],
      [
        401,
        { errorCode: "invalid_session", message: "Session expired." },
        false,
        "invalid_session",
        "Session expired.",
      ],
      [429, { error: { code: "rate_limited", message: "Slow down." } }, false, "rate_limited", "Slow down."],
      [500, { errorCode: "server_error", message: "" }, false, "server_error", "Could not load account."],
    ];
    for (const [status, body, raw, code, message] of cases) {
      server.reply("GET", "/v1/cloud/auth/me", status, body, raw);
      const error = await failure(client.me("tok"));
      expect([error.status, error.code, error.message]).toEqual([status, code, message]);
    }
    expect(server.seen.at(-1)!.headers.authorization).toBe("Bearer tok");
  });

  it("gives a poll the value it read last time while the answer's text stays the same, in the desktop too", async () => {
    for (const inDesktop of [false, true]) {
      const desktop = inDesktop ? installFakeDesktop() : null;
      try {
        const client = new CloudApiClient({ origin: server.origin });
        const memo = new ReplyMemo();
        server.reply("GET", "/v1/cloud/agent-subsessions/pending", 200, []);
        const first = await client.pendingAgentSubsessionMessages("tok", memo);
        expect(await client.pendingAgentSubsessionMessages("tok", memo)).toBe(first);
        expect(await client.pendingAgentSubsessionMessages("tok")).not.toBe(first);
        // A failure leaves the last answer in place; a changed answer is read anew.
        server.reply("GET", "/v1/cloud/agent-subsessions/pending", 500, []);
        await expect(failure(client.pendingAgentSubsessionMessages("tok", memo))).resolves.toMatchObject({
          status: 500,
        });
        server.reply("GET", "/v1/cloud/agent-subsessions/pending", 200, []);
        expect(await client.pendingAgentSubsessionMessages("tok", memo)).toBe(first);
        server.reply("GET", "/v1/cloud/agent-subsessions/pending", 200, [{ runId: "r1" }]);
        expect(await client.pendingAgentSubsessionMessages("tok", memo)).toEqual([{ runId: "r1" }]);
      } finally {
        desktop?.uninstall();
      }
    }
  });

  it("sends a poll's headers as built once for its token, and a new token's or a body's of their own", async () => {
    const desktop = installFakeDesktop();
    try {
      const client = new CloudApiClient({ origin: server.origin });
      server.reply("GET", "/v1/cloud/agent-subsessions/pending", 200, []);
      server.reply("PUT", "/v1/cloud/presence", 200, {});
      const sent = () =>
        desktop.calls.filter(([name]) => name === "plugin:http|fetch").map(([, args]) => args!.headers);
      await client.pendingAgentSubsessionMessages("tok");
      await client.pendingAgentSubsessionMessages("tok");
      await client.pendingAgentSubsessionMessages("tok2");
      await client.request("/v1/cloud/presence", { method: "PUT", token: "tok2", body: { state: "online" } }, "x");
      const [first, again, other, withBody] = sent();
      expect(again).toBe(first);
      expect([first, other, withBody]).toEqual([
        [["authorization", "Bearer tok"]],
        [["authorization", "Bearer tok2"]],
        [
          ["authorization", "Bearer tok2"],
          ["content-type", "application/json"],
        ],
      ]);
      expect(server.seen.at(-2)!.headers.authorization).toBe("Bearer tok2");
    } finally {
      desktop.uninstall();
    }
  });

  it("answers nothing for 204, so a call that needs an object says the reply was empty", async () => {
    const client = new CloudApiClient({ origin: server.origin });
    server.reply("POST", "/v1/cloud/auth/logout", 204);
    await expect(client.signOut("tok")).resolves.toBeUndefined();
    server.reply("GET", "/v1/cloud/sessions/s1/pin", 204);
    await expect(client.sessionPin("tok", "s1")).rejects.toThrow("Empty response from cloud server.");
  });

  it("in the desktop lets go of every exchange, so hours of empty replies leave the cloud reachable", async () => {
    const desktop = installFakeDesktop();
    try {
      const client = new CloudApiClient({ origin: server.origin });
      server.reply("POST", "/v1/cloud/presence/heartbeat", 204);
      server.reply("PUT", "/v2/chat/conversations/c1/delivered", 204);
      server.reply("GET", "/v1/cloud/auth/me", 200, { accountId: "acct_1" });
      // More empty answers than the back end holds exchanges at once (a heartbeat every 10 s for an hour).
      for (let i = 0; i < 300; i += 1) await client.presence("tok", "heartbeat");
      for (let i = 1; i <= 20; i += 1) await client.markConversation("tok", "c1", "delivered", `op-${i}`, i);
      await expect(client.me("tok")).resolves.toEqual({ accountId: "acct_1" });
      await expect(failure(client.contacts("tok"))).resolves.toMatchObject({ status: 404 });
      await vi.waitFor(() => expect(desktop.openRequests()).toBe(0));
    } finally {
      desktop.uninstall();
    }
  });

  it("in the desktop lets go of a failed reply whose body its caller never reads, keeping it readable", async () => {
    const desktop = installFakeDesktop();
    try {
      server.reply("GET", "/updates/releases/9.9.9/metadata", 404, { error: "no such release" });
      for (let i = 0; i < 300; i += 1) {
        const reply = await desktopFetch(`${server.origin}/updates/releases/9.9.9/metadata`);
        expect(reply.status).toBe(404);
      }
      const read = await desktopFetch(`${server.origin}/updates/releases/9.9.9/metadata`);
      expect(JSON.parse(await read.text())).toEqual({ error: "no such release" });
      await vi.waitFor(() => expect(desktop.openRequests()).toBe(0));
    } finally {
      desktop.uninstall();
    }
  });

  it("times out with the sentence, status 0, and counts as retryable", async () => {
    const client = new CloudApiClient({ origin: server.origin, timeoutMs: 100 });
    server.on("GET", "/v1/cloud/contacts", () => {});
    const error = await failure(client.contacts("tok"));
    expect([error.code, error.status, error.message]).toEqual([
      "network_error",
      0,
      "Cloud request timed out. Check your connection and try again.",
    ]);
    expect(isRetryableCloudFailure(error)).toBe(true);
    expect(isRetryableCloudFailure(new CloudAuthError("x", "unknown", 409))).toBe(false);
    expect(isRetryableCloudFailure(new Error("boom"))).toBe(true);
  });

  it("in a window that no end of the bridge answers, says the installation is incomplete, not that the network failed", async () => {
    window.__TAMSU__ = { invoke: () => Promise.reject(INCOMPLETE_INSTALLATION), listen: async () => () => {} };
    try {
      const error = await failure(new CloudApiClient({ origin: server.origin }).contacts("tok"));
      expect([error.code, error.message, isRetryableCloudFailure(error), signInErrorText(error)]).toEqual([
        "installation_incomplete",
        INCOMPLETE_INSTALLATION,
        false,
        INCOMPLETE_INSTALLATION,
      ]);
    } finally {
      delete window.__TAMSU__;
    }
  });

  it("answers the capabilities itself when the server has none", async () => {
    const client = new CloudApiClient({ origin: server.origin });
    await expect(client.capabilities()).resolves.toEqual({ password: true, oauthProviders: ["google", "github"] });
  });

  it("sends JSON bodies and snake_case chat calls with their fixed fields", async () => {
    const client = new CloudApiClient({ origin: server.origin });
    server.reply("POST", "/v2/chat/conversations/c%201/messages", 200, { message: { id: "m1" } });
    await client.sendChatMessage("tok", "c 1", {
      client_message_id: "id",
      kind: "text",
      content: { text: "hi" },
      attachment_ids: [],
    });
    const seen = server.seen.at(-1)!;
    expect(seen.headers["content-type"]).toBe("application/json");
    expect(JSON.parse(seen.body)).toEqual({
      client_message_id: "id",
      kind: "text",
      content: { text: "hi" },
      attachment_ids: [],
      reply_to_message_id: null,
    });
    await expect(client.chatBackfill("tok", "c", 0)).rejects.toThrow("Reliable chat history cursor is invalid.");
  });
});

describe("plan card changes", () => {
  const change = { action: "vote", eventId: "ev 1", participantId: "human:a", optionId: "o1" };
  it("answers a revision conflict with the current card, and says so when that refresh fails too", async () => {
    const client = new CloudApiClient({ origin: server.origin });
    server.reply("POST", "/v1/cloud/plan_cards", 200, { eventId: "ev 1", revision: 2 });
    await expect(client.updatePlanCard("tok", change)).resolves.toMatchObject({
      revision: 2,
      participants: [],
      unresolvedFields: [],
    });
    expect(server.seen.filter((r) => r.url.startsWith("/v1/cloud/plan_cards/")).length).toBe(0);

    server.reply("POST", "/v1/cloud/plan_cards", 409, {
      errorCode: "plan_card_revision_conflict",
      message: "Moved on.",
    });
    server.reply("GET", "/v1/cloud/plan_cards/ev%201", 200, {
      eventId: "ev 1",
      revision: 5,
      participants: [{ participantId: "human:b" }],
    });
    await expect(client.updatePlanCard("tok", change)).resolves.toMatchObject({
      revision: 5,
      participants: [{ participantId: "human:b" }],
    });

    server.reply("POST", "/v1/cloud/plan_cards", 409, { errorCode: "plan_card_revision_conflict" });
    server.reply("GET", "/v1/cloud/plan_cards/ev%201", 500, { errorCode: "server_error" });
    await expect(client.updatePlanCard("tok", change)).rejects.toThrow("Could not refresh the plan card. Try again.");

    server.reply("POST", "/v1/cloud/plan_cards", 400, { errorCode: "unknown" });
    await expect(client.updatePlanCard("tok", change)).rejects.toThrow("Could not update the plan card.");
  });
});

describe("cloud origin", () => {
  it.each([
    [{ dev: false }, "https://api.tamsu.app"],
    [{ dev: false, VITE_TAMSU_CLOUD_API_BASE: " http://127.0.0.1:17081/// " }, "http://127.0.0.1:17081"],
    [{ dev: true, VITE_TAMSU_CLOUD_API_BASE: "http://127.0.0.1:17081" }, "http://127.0.0.1:17081"],
    // The end-to-end bundle takes the loopback cloud its program names at start; nothing else does.
    [
      {
        dev: false,
        mode: "e2e",
        VITE_TAMSU_CLOUD_API_BASE: "http://127.0.0.1:17081",
        startOrigin: "http://127.0.0.1:40123/",
      },
      "http://127.0.0.1:40123",
    ],
    [
      {
        dev: false,
        mode: "e2e",
        VITE_TAMSU_CLOUD_API_BASE: "http://127.0.0.1:17081",
        startOrigin: "https://cloud.example",
      },
      "http://127.0.0.1:17081",
    ],
    [
      { dev: false, mode: "e2e", VITE_TAMSU_CLOUD_API_BASE: "http://127.0.0.1:17081", startOrigin: 40123 },
      "http://127.0.0.1:17081",
    ],
    [{ dev: false, mode: "production", startOrigin: "http://127.0.0.1:40123" }, "https://api.tamsu.app"],
    [
      {
        dev: true,
        mode: "e2e",
        VITE_TAMSU_CLOUD_API_BASE: "http://127.0.0.1:1421",
        startOrigin: "http://127.0.0.1:40123",
      },
      "http://127.0.0.1:1421",
    ],
  ])("%j gives %s", (env, origin) => {
    expect(chooseCloudOrigin(env)).toBe(origin);
  });

  it.each([
    [{ dev: true }, "VITE_TAMSU_CLOUD_API_BASE is required for development."],
    [
      { dev: true, VITE_TAMSU_CLOUD_API_BASE: "https://API.tamsu.app./" },
      "Production Cloud API is blocked in development for community profiles.",
    ],
    [
      { dev: true, VITE_TAMSU_DEV_PROFILE: " Operator ", VITE_TAMSU_CLOUD_API_BASE: "https://api.tamsu.app" },
      "until the operator acknowledgement is set.",
    ],
    [
      {
        dev: true,
        VITE_TAMSU_DEV_PROFILE: "operator",
        VITE_TAMSU_PRODUCTION_DEBUG_ACK: "1",
        VITE_TAMSU_CLOUD_API_BASE: "https://x.example",
      },
      "Operator development may use only the approved https://api.tamsu.app product origin.",
    ],
  ])("%j fails", (env, message) => {
    expect(() => chooseCloudOrigin(env)).toThrow(message);
  });

  it("gives loopback a long time-out", () => {
    expect(requestTimeoutMs("http://127.0.0.1:9")).toBe(45000);
    expect(requestTimeoutMs("https://api.tamsu.app")).toBe(15000);
  });

  const release = { dev: false };
  const devFlagged = { dev: true, VITE_TAMSU_ENABLE_LOOPBACK_REALTIME: "1" };
  it.each([
    ["the product origin in a release", "https://api.tamsu.app", release, true],
    ["another host over plain http", "http://cloud.example:8080", release, true],
    ["an origin that does not parse", "not an origin", release, true],
    ["loopback in a release", "http://127.0.0.1:17081", release, false],
    [
      "loopback in a release with the flag",
      "http://127.0.0.1:17081",
      { dev: false, VITE_TAMSU_ENABLE_LOOPBACK_REALTIME: "1" },
      false,
    ],
    ["localhost in development without the flag", "http://localhost:1420", { dev: true }, false],
    ["localhost in development with the flag", "http://localhost:1420", devFlagged, true],
    ["a trailing dot on localhost", "http://LOCALHOST.:1420", { dev: true }, false],
    ["IPv6 loopback in development with the flag", "http://[::1]:1420", devFlagged, true],
    ["IPv6 loopback in a release", "http://[::1]:1420", release, false],
    ["a flag other than 1", "http://127.0.0.1:9", { dev: true, VITE_TAMSU_ENABLE_LOOPBACK_REALTIME: "true" }, false],
    ["a flag with blanks", "http://127.0.0.1:9", { dev: true, VITE_TAMSU_ENABLE_LOOPBACK_REALTIME: " 1" }, false],
    [
      "the end-to-end bundle with the flag",
      "http://127.0.0.1:17081",
      { dev: false, mode: "e2e", VITE_TAMSU_ENABLE_LOOPBACK_REALTIME: "1" },
      true,
    ],
    ["the end-to-end bundle without the flag", "http://127.0.0.1:17081", { dev: false, mode: "e2e" }, false],
  ])("realtime for %s: %s", (_, origin, env, allowed) => {
    expect(realtimeAllowed(origin, env)).toBe(allowed);
  });
});
