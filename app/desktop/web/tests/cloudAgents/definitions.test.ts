import { describe, expect, it } from "vitest";
import {
  AVATAR_RENDERER_TAG,
  avatarDisplayAddress,
  avatarUploadBytes,
  definitionContextMessage,
  runSummary,
  scheduledTaskState,
  scheduledTaskText,
  scheduledTimeLabel,
  validDefinition,
  type ScheduledTask,
} from "../../src/cloudAgents/definitions";

const avatar = {
  entityType: "agent",
  entityId: "ag_1",
  source: "generated",
  style: "lorelei",
  seed: "seed-1",
  rendererVersion: AVATAR_RENDERER_TAG,
  version: 1,
  updatedAt: "t",
};
const definition = (patch: Record<string, unknown> = {}) => ({
  agentId: "ag_1",
  ownerAccountId: "acct_1",
  accessScope: "private",
  status: "active",
  name: " Scout ",
  role: "Researcher",
  systemPrompt: "Find things.",
  createdAt: "t",
  updatedAt: "t",
  avatar,
  boundaries: [" no spam ", "", "no spam", "be kind"],
  skills: [{ name: "a", description: "A" }, { name: "a", description: "dup" }, { name: "b" }],
  resources: [
    { kind: "url", value: "https://x" },
    { kind: "", value: "y" },
  ],
  ...patch,
});

describe("definitions", () => {
  it("trims, drops blanks and duplicates", () => {
    const d = validDefinition(definition())!;
    expect([d.name, d.boundaries, d.skills.map((s) => s.description), d.resources.length]).toEqual([
      "Scout",
      ["no spam", "be kind"],
      ["A"],
      1,
    ]);
  });

  it.each([
    ["an unknown scope", { accessScope: "public" }],
    ["an unknown status", { status: "deleted" }],
    ["a missing avatar", { avatar: undefined }],
    ["another renderer tag", { avatar: { ...avatar, rendererVersion: "other" } }],
    ["an invalid seed", { avatar: { ...avatar, seed: "has space" } }],
    ["an uploaded avatar without asset", { avatar: { ...avatar, source: "uploaded" } }],
    ["a blank name", { name: "  " }],
  ])("drops a definition with %s", (_name, patch) => {
    expect(validDefinition(definition(patch))).toBeNull();
  });
});

describe("avatars", () => {
  const origin = "https://cloud.example";
  it.each([
    [`tamsu-avatar://uploaded/ava_${"a".repeat(32)}`, `${origin}/v1/avatars/assets/ava_${"a".repeat(32)}/256.jpg`],
    [
      `tamsu-avatar://${AVATAR_RENDERER_TAG}/thumbs/s_1?version=3`,
      `${origin}/v1/avatars/${AVATAR_RENDERER_TAG}/thumbs/s_1.png?v=3`,
    ],
    [`tamsu-avatar://${AVATAR_RENDERER_TAG}/thumbs/s_1?version=0`, null],
    ["tamsu-avatar://other/thumbs/s?version=1", null],
    ["tamsu-avatar://uploaded/ava_123", null],
    ["https://img.example/a.png", "https://img.example/a.png"],
    ["", null],
  ])("displays %s", (ref, address) => {
    expect(avatarDisplayAddress(ref, origin)).toBe(address);
  });

  it("refuses other image types and sources above 2 MiB before any request", () => {
    expect(() => avatarUploadBytes("data:image/gif;base64,R0lG")).toThrow("Choose a PNG, JPEG, or WebP image.");
    const exact = btoa("\0".repeat(2097152));
    const over = btoa("\0".repeat(2097153));
    expect(avatarUploadBytes(`data:image/PNG;base64,${exact}`).bytes.length).toBe(2097152);
    expect(() => avatarUploadBytes(`data:image/png;base64,${over}`)).toThrow("Avatar source must be 2 MiB or smaller.");
  });
});

describe("definition context message", () => {
  it("joins the parts with blank lines and leaves out empty ones", () => {
    const m = definitionContextMessage({
      cloudAgentId: "ag",
      cloudAgentName: "Scout",
      cloudAgentSystemPrompt: "Be brief.",
      cloudAgentBoundaries: ["no spam"],
      cloudAgentSkills: [
        { name: "s", description: "d", content: "body" },
        { name: "t", description: "e" },
      ],
    })!;
    expect(m.id).toBe("cloud-agent-definition:ag");
    expect(m.text).toBe(
      "You are Scout.\n\nFor this conversation, answer as this private Cloud Agent rather than the default Tamsu agent.\n\nCloud Agent system prompt:\n\nBe brief.\n\nBoundaries:\n- no spam\n\nAgent skills:\n\nSkill s (d):\nbody\n\nSkill t: e",
    );
    expect(definitionContextMessage({ cloudAgentId: "ag", cloudAgentName: "Scout" })).toBeNull();
  });
});

describe("scheduled task rows", () => {
  const task = (patch: Partial<ScheduledTask>): ScheduledTask => ({
    taskId: "t",
    title: "T",
    sessionId: "s",
    status: "active",
    schedule: { kind: "daily", time: "09:00" },
    ...patch,
  });
  it.each([
    [{ status: "paused", lastRunStatus: "failed" }, "waiting", "Paused"],
    [{ lastRunStatus: "failed", lastRunError: "boom" }, "failed", "Last run failed: boom"],
    [{ lastRunStatus: "waiting_for_desktop" }, "planned", "Waiting for Desktop"],
    [{ lastRunStatus: "leased" }, "active", "Running in Cloud"],
    [{ lastRunStatus: "some_new_state" }, "planned", "some new state"],
    [{}, "planned", "Scheduled"],
  ])("%o", (patch, state, text) => {
    expect([scheduledTaskState(task(patch)), scheduledTaskText(task(patch))]).toEqual([state, text]);
  });

  it("labels daily and one-off schedules", () => {
    const now = new Date(2026, 11, 16, 8, 0);
    expect(scheduledTimeLabel(task({ targetRuntime: "local_required" }), now)).toBe(
      "Daily at 09:00 UTC · Requires Desktop",
    );
    expect(
      scheduledTimeLabel(task({ schedule: { kind: "once", at: new Date(2026, 11, 16, 14, 5).toISOString() } }), now),
    ).toBe("Today 14:05");
    expect(
      scheduledTimeLabel(task({ schedule: { kind: "once", at: new Date(2026, 11, 17, 7, 0).toISOString() } }), now),
    ).toBe("2026-12-17 07:00");
    expect(scheduledTimeLabel(task({ schedule: { kind: "once", at: "soon" } }), now)).toBe("soon");
  });

  it.each([
    ["the response's text first", { status: "completed", errorMessage: "late" }, "All green.", "All green."],
    [
      "a long response clipped",
      { status: "completed" },
      `${"a".repeat(146)}  ${"b".repeat(10)}`,
      `${"a".repeat(146)}…`,
    ],
    [
      "the error message",
      { status: "failed", errorMessage: "Desktop offline", errorCode: "desktop_offline" },
      null,
      "Desktop offline",
    ],
    ["the error code", { status: "failed", errorCode: "desktop_offline" }, "  ", "desktop offline"],
    ["a completed run whose message is not here", { status: "completed" }, null, "Response posted to this session."],
    ["a queued run", { status: "queued" }, null, "Run is still in progress."],
  ])("a run's summary: %s", (_, run, response, text) => {
    expect(runSummary({ runId: "r", ...run }, response)).toBe(text);
  });
});
