import { describe, expect, it } from "vitest";
import { FactoryBuildSession, type BuilderStatus } from "../../src/factory/buildSession";
import { newBuildSeed } from "../../src/factory/targets";

const status = (fingerprint: string, over: Partial<BuilderStatus> = {}): BuilderStatus => ({
  draftId: "d1",
  targetKey: "account:a:create:agent:r1",
  sessionId: "b1",
  lifecycle: "draft",
  publishReady: false,
  validation: { valid: true, fingerprint },
  draft: newBuildSeed("agent"),
  ...over,
});

function backend(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const invoke = async (name: string, args: Record<string, unknown> = {}) => {
    calls.push([name, args]);
    const answer = answers[name];
    if (!answer) throw new Error(`${name} is not available`);
    return answer(args);
  };
  return { invoke, calls };
}

describe("FactoryBuildSession", () => {
  it("sends the second of two quick edits with the fingerprint the first returned", async () => {
    let n = 0;
    const { invoke, calls } = backend({
      desktop_agent_builder_open: () => ({ status: status("f0"), session: { id: "b1" } }),
      desktop_agent_builder_update_draft: async (args) => {
        await new Promise((r) => setTimeout(r, 5));
        n += 1;
        return status(`f${n}`, { draft: args.draft as BuilderStatus["draft"] });
      },
    });
    const build = new FactoryBuildSession(invoke);
    await build.open("account:a:create:agent:r1", null, newBuildSeed("agent"), true, true);
    const first = build.updateDraft((d) => ({ ...d, systemPrompt: "one" }));
    const second = build.updateDraft((d) => ({ ...d, systemPrompt: `${d.systemPrompt} two` }));
    expect(build.getState().updating).toBe(true);
    expect(await Promise.all([first, second])).toEqual([true, true]);
    const updates = calls
      .filter(([name]) => name === "desktop_agent_builder_update_draft")
      .map(([, a]) => [a.expectedFingerprint, (a.draft as { systemPrompt: string }).systemPrompt]);
    expect(updates).toEqual([
      ["f0", "one"],
      ["f1", "one two"],
    ]);
    expect(build.getState()).toMatchObject({ updating: false, status: { validation: { fingerprint: "f2" } } });
  });

  it("shows the recovery state for an unavailable session and recovers", async () => {
    const { invoke, calls } = backend({
      desktop_agent_builder_open_session: () => {
        throw "This Factory build session is unavailable. Recover it from the published artifact to continue.";
      },
      desktop_agent_builder_recover: () => ({ status: status("r0") }),
    });
    const build = new FactoryBuildSession(invoke);
    const resolved: string[] = [];
    build.onResolved = (s) => resolved.push(s.targetKey);
    await build.open("device:agent:ag1", "gone-session", newBuildSeed("agent"), true, true);
    expect(build.getState()).toMatchObject({
      sessionUnavailable: true,
      opening: false,
      error: expect.stringContaining("Recover"),
    });
    await build.recover("device:agent:ag1", newBuildSeed("agent"));
    expect(calls.map(([n]) => n)).toEqual(["desktop_agent_builder_open_session", "desktop_agent_builder_recover"]);
    expect(build.getState()).toMatchObject({
      sessionUnavailable: false,
      error: null,
      status: { validation: { fingerprint: "r0" } },
    });
    expect(resolved).toEqual(["account:a:create:agent:r1"]);
  });

  it("needs the desktop runtime", async () => {
    const { invoke, calls } = backend({});
    const build = new FactoryBuildSession(invoke);
    await build.open("device:create:skill:x", null, newBuildSeed("skill"), true, false);
    expect(build.getState().error).toBe("Tamsu Factory requires the Tamsu desktop runtime.");
    expect(calls).toEqual([]);
  });

  it("polls the turn until it completes, then reloads and shows its error", async () => {
    let polls = 0;
    const { invoke, calls } = backend({
      desktop_agent_builder_open: () => ({ status: status("f0") }),
      desktop_chat_start_message: () => ({ turnId: "t1" }),
      desktop_chat_turn_state: () =>
        ++polls < 3 ? { completed: false } : { completed: true, succeeded: false, error: "Provider refused." },
      desktop_agent_builder_status: () => status("f0"),
      desktop_chat_session_detail: () => ({ id: "b1", messages: [] }),
    });
    const sleeps: number[] = [];
    const build = new FactoryBuildSession(invoke, async (ms) => void sleeps.push(ms));
    await build.open("k", null, newBuildSeed("agent"), true, true);
    await build.send("  ", [], null);
    expect(calls.some(([n]) => n === "desktop_chat_start_message")).toBe(false);
    await build.send("Make it friendlier", [], { model: "m" });
    expect(sleeps).toEqual([160, 160]);
    expect(build.getState()).toMatchObject({
      activeTurn: null,
      optimisticPrompt: null,
      error: "Provider refused.",
      detail: { id: "b1" },
    });
  });

  it("reloads on a fingerprint conflict from another session and reports a failed discard", async () => {
    const { invoke, calls } = backend({
      desktop_agent_builder_open: () => ({ status: status("f0") }),
      desktop_agent_builder_discard: () => {
        throw new Error("This Factory draft changed in another session. Refresh it before editing again.");
      },
      desktop_agent_builder_status: () => status("f9"),
      desktop_chat_session_detail: () => null,
    });
    const build = new FactoryBuildSession(invoke);
    await build.open("k", null, newBuildSeed("agent"), true, true);
    expect(await build.discard()).toBe(false);
    await new Promise((r) => setTimeout(r, 0));
    expect(calls.map(([n]) => n)).toContain("desktop_agent_builder_status");
    expect(build.getState().status?.validation.fingerprint).toBe("f9");
  });
});
