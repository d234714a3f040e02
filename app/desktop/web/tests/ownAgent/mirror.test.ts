import { describe, expect, it } from "vitest";
import {
  baselineKey,
  forwardCutoff,
  hasBaseline,
  ledgerKey,
  loadLedger,
  loadRecoverySet,
  markBaseline,
  recoveryKey,
  saveRecoverySet,
} from "../../src/ownAgent/ledger";
import {
  baselineEntries,
  clientIds,
  isMirroredSession,
  mirroredState,
  mirroredText,
  needsRecovery,
  operationsFor,
  targetAgentOf,
  titleWins,
} from "../../src/ownAgent/mirror";
import type { CanonicalIdentity, CanonicalMessage, CanonicalSession } from "../../src/transcript/canonical";

const ME = "acct_me";
const owned: CanonicalIdentity = {
  id: "agent:own",
  kind: "agent",
  displayName: "Ada's Tamsu",
  agentId: `cloud-agent:${ME}`,
  metadata: { isOwned: true, accountId: ME },
};
const notOwned: CanonicalIdentity = { id: "agent:other", kind: "agent", displayName: "Other", metadata: {} };
// The back end's local agent: owned by the local human, without an `isOwned` mark.
const localAgent: CanonicalIdentity = {
  id: "agent:local:1",
  kind: "agent",
  displayName: "Tamsu",
  source: "local",
  ownerIdentityId: "human:me",
  metadata: {},
};
const session = (over: Partial<CanonicalSession> = {}): CanonicalSession => ({
  id: "s1",
  kind: "self-agent",
  title: "Trip",
  status: "active",
  createdByIdentityId: "human:me",
  primaryIdentityId: "agent:own",
  createdAtMs: 0,
  updatedAtMs: 0,
  ...over,
});
let seq = 0;
const msg = (over: Partial<CanonicalMessage> = {}): CanonicalMessage => ({
  id: `m${++seq}`,
  sessionId: "s1",
  senderIdentityId: "human:me",
  senderRole: "user",
  messageKind: "text",
  contentText: "hi",
  status: "sent",
  sequenceNum: seq,
  createdAtMs: 1000 + seq,
  content: {},
  ...over,
});

describe("mirrored sessions and messages", () => {
  it.each([
    ["an own-agent session", session(), true],
    ["a session of a cloud agent runtime", session({ id: "cloud-agent:x" }), false],
    [
      "a direct-agent session made by the create flow",
      session({ kind: "direct-agent", metadata: { createdFrom: "chat-create-flow" } }),
      true,
    ],
    ["another direct-agent session", session({ kind: "direct-agent" }), false],
    ["a session whose agent the user does not own", session({ primaryIdentityId: "agent:other" }), false],
    ["a session of the local agent of the local human", session({ primaryIdentityId: "agent:local:1" }), true],
  ])("mirrors %s: %s", (_, s, expected) => {
    expect(isMirroredSession(s, [owned, notOwned, localAgent], "human:me")).toBe(expected);
    expect(isMirroredSession(s, [owned, notOwned, localAgent], "human:someone-else")).toBe(
      expected && s.primaryIdentityId !== "agent:local:1",
    );
  });

  it("finds the target agent of a session, none for the active agent without a cloud id", () => {
    expect(
      targetAgentOf(
        session({ metadata: { cloudAgentId: "cloud_agent_5", cloudAgentName: "Researcher" } }),
        [owned],
        "agent:own",
      ),
    ).toEqual({ id: "cloud_agent_5", name: "Researcher" });
    expect(targetAgentOf(session(), [owned], "agent:own")).toBeNull();
    expect(targetAgentOf(session(), [owned], null)).toEqual({ id: `cloud-agent:${ME}`, name: "Ada's Tamsu" });
  });

  it.each([
    ["user", "sent", {}, "sent"],
    ["user", "pending", { queued: true, queueState: "queued" }, "sent"],
    ["user", "pending", {}, null],
    ["owned-agent", "processing_failed", {}, "failed"],
    ["owned-agent", "canceled", {}, "cancelled"],
    ["owned-agent", "responded", {}, "complete"],
    ["owned-agent", "processing", {}, null],
  ])("reads a %s message in state %s as %s", (senderRole, status, extra, expected) => {
    expect(mirroredState(msg({ senderRole, status, content: extra }))).toBe(expected === undefined ? null : expected);
  });

  it("gives failed and cancelled answers without text their words", () => {
    expect(mirroredText(msg({ senderRole: "owned-agent", status: "failed", contentText: "" }))).toBe(
      "Tamsu could not finish this reply. Try again.",
    );
    expect(
      mirroredText(
        msg({ senderRole: "owned-agent", status: "failed", contentText: "", content: { error: "No model" } }),
      ),
    ).toBe("No model");
    expect(mirroredText(msg({ senderRole: "owned-agent", status: "cancelled", contentText: "" }))).toBe(
      "Request canceled.",
    );
  });

  it("derives client ids that repeat for the same local message", () => {
    expect(clientIds.request("s1", "m1")).toBe(clientIds.request("s1", "m1"));
    expect(clientIds.request("s1", "m1")).not.toBe(clientIds.answer("s1", "m1"));
    expect(clientIds.heartbeat("s1", "m1", 65000)).toBe("self-agent:s1:m1:processing:2");
    expect(clientIds.execution("s1", "m1", 3)).toBe("self-agent:s1:m1:execution:3");
  });
});

describe("what a pass uploads", () => {
  const run = (messages: CanonicalMessage[], over: Partial<Parameters<typeof operationsFor>[0]> = {}) =>
    operationsFor({
      sessionId: "s1",
      messages,
      ledger: {},
      cutoffMs: 0,
      recovering: false,
      remoteClientIds: new Set(),
      ...over,
    }).map((o) => [o.role, o.localMessageId, o.parentLocalMessageId]);

  it("uploads a request and its final answer once, never a remote copy again", () => {
    const q = msg();
    const a = msg({ senderRole: "owned-agent", status: "complete", contentText: "done", parentMessageId: q.id });
    expect(run([q, a])).toEqual([
      ["user", q.id, null],
      ["agent", a.id, q.id],
    ]);
    expect(
      run([q, a], {
        ledger: { [q.id]: { cloudMessageId: "c1", syncedAtMs: 1 }, [a.id]: { cloudMessageId: "c2", syncedAtMs: 1 } },
      }),
    ).toEqual([]);
    expect(
      run([q, a], { remoteClientIds: new Set([clientIds.request("s1", q.id), clientIds.answer("s1", q.id)]) }),
    ).toEqual([]);
  });

  it("leaves out what predates the cutoff unless the session is recovering, and never fork snapshots", () => {
    const old = msg({ createdAtMs: 5 });
    const fork = msg({ sourceTransport: "canonical-fork-snapshot" });
    const cloud = msg({ sourceTransport: "cloud-self-agent" });
    expect(run([old, fork, cloud], { cutoffMs: 100 })).toEqual([]);
    expect(
      run([old, fork, cloud], {
        cutoffMs: 100,
        recovering: true,
        ledger: { [old.id]: { cloudMessageId: "c", syncedAtMs: 1 } },
      }),
    ).toEqual([
      ["user", old.id, null],
      ["user", cloud.id, null],
    ]);
  });

  it("uploads a request cancelled while queued again for its notice, once", () => {
    const q = msg({ status: "pending", content: { queued: true, queueState: "cancelled" } });
    const ledger = { [q.id]: { cloudMessageId: "c1", syncedAtMs: 1 } };
    expect(run([q], { ledger })).toEqual([["user", q.id, null]]);
    expect(
      run([q], { ledger: { ...ledger, [`queued-cancelled:${q.id}`]: { cloudMessageId: "c2", syncedAtMs: 1 } } }),
    ).toEqual([]);
  });

  it("marks the existing history of a first pass as not to upload", () => {
    const state = {
      sessions: [session(), session({ id: "other", kind: "group" })],
      identities: [owned],
      messages: [msg(), msg({ sessionId: "other" })],
    };
    const entries = baselineEntries(state, 42);
    expect(Object.values(entries)).toEqual([{ cloudMessageId: null, syncedAtMs: 42, skippedLocalBackfill: true }]);
  });

  it.each([
    ["no conversation", 3, null, false, true],
    ["an empty conversation", 3, { latest_message_sequence: 0 }, false, true],
    [
      "a day-old conversation with fewer messages",
      3,
      { latest_message_sequence: 1, created_at: new Date(0).toISOString() },
      false,
      true,
    ],
    [
      "an older conversation with fewer messages",
      3,
      { latest_message_sequence: 1, created_at: new Date(0).toISOString() },
      false,
      false,
      86400000,
    ],
    ["a session in the recovery set", 1, { latest_message_sequence: 5 }, true, true],
    ["nothing to mirror", 0, null, true, false],
  ] as Array<
    [string, number, { latest_message_sequence: number; created_at?: string } | null, boolean, boolean, number?]
  >)("recovers a session with %s: %s", (_, mirrorable, conversation, inRecoverySet, expected, nowMs = 1000) => {
    expect(needsRecovery({ mirrorable, conversation, inRecoverySet, nowMs })).toBe(expected);
  });
});

describe("title precedence", () => {
  it.each([
    [
      "manual over automatic",
      { title: "Mine", titleSource: "manual" },
      { title: "Auto", titleSource: "auto", titleRevision: 2 },
      true,
    ],
    [
      "never automatic over manual",
      { title: "Auto", titleSource: "auto", titleRevision: 9 },
      { title: "Mine", titleSource: "manual" },
      false,
    ],
    [
      "a newer automatic revision up to 2",
      { title: "B", titleSource: "auto", titleRevision: 2 },
      { title: "A", titleSource: "auto", titleRevision: 1 },
      true,
    ],
    [
      "no automatic revision beyond 2",
      { title: "C", titleSource: "auto", titleRevision: 3 },
      { title: "B", titleSource: "auto", titleRevision: 2 },
      false,
    ],
    [
      "the later manual title",
      { title: "B", titleSource: "manual", updatedAtMs: 2 },
      { title: "A", titleSource: "manual", updatedAtMs: 1 },
      true,
    ],
    [
      "on a tie the smaller updater",
      { title: "B", titleSource: "manual", updatedAtMs: 1, updatedByAccountId: "acct_a" },
      { title: "A", titleSource: "manual", updatedAtMs: 1, updatedByAccountId: "acct_b" },
      true,
    ],
    [
      "an automatic placeholder below a legacy title",
      { title: "New chat", titleSource: "auto" },
      { title: "Old" },
      false,
    ],
  ])("%s", (_, incoming, current, expected) => {
    expect(titleWins(incoming, current)).toBe(expected);
  });
});

describe("the stored ledger", () => {
  it("moves the earlier ledger key, drops invalid entries and keeps the recovery set sorted", () => {
    localStorage.setItem(
      "tamsu.cloud.selfAgentSync.v2:acct_x",
      JSON.stringify({ a: { cloudMessageId: "c", syncedAtMs: 1 }, b: { syncedAtMs: 1 }, c: { cloudMessageId: "c" } }),
    );
    expect(loadLedger("acct_x")).toEqual({ a: { cloudMessageId: "c", syncedAtMs: 1 } });
    expect(localStorage.getItem("tamsu.cloud.selfAgentSync.v2:acct_x")).toBeNull();
    expect(localStorage.getItem(ledgerKey("acct_x"))).not.toBeNull();
    localStorage.setItem(ledgerKey("acct_y"), "{broken");
    expect(loadLedger("acct_y")).toEqual({});
    saveRecoverySet("acct_x", ["s2", "s1", "s2"]);
    expect(loadRecoverySet("acct_x")).toEqual(["s1", "s2"]);
    saveRecoverySet("acct_x", []);
    expect(localStorage.getItem(recoveryKey("acct_x"))).toBeNull();
  });

  it("keeps the baseline and the cutoff, setting a missing cutoff to now", () => {
    expect(hasBaseline("acct_x")).toBe(false);
    expect(forwardCutoff("acct_x", 7)).toBe(7);
    expect(forwardCutoff("acct_x", 99)).toBe(7);
    markBaseline("acct_x", 50);
    expect([hasBaseline("acct_x"), localStorage.getItem(baselineKey("acct_x")), forwardCutoff("acct_x", 99)]).toEqual([
      true,
      "1",
      50,
    ]);
  });
});
