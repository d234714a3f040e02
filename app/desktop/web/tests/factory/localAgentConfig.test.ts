import { describe, expect, it } from "vitest";
import {
  configFileOf,
  configText,
  editableIdentityFile,
  parseLocalAgentConfig,
  saveAction,
  saveLocalAgentConfig,
} from "../../src/factory/localAgentConfig";
import { publishLocalAgent } from "../../src/factory/agentViews";
import {
  LOCAL_AGENT_KEY,
  readLocalAgentPrefs,
  saveAgentRoute,
  settingsFileOf,
  writeLocalAgentPrefs,
} from "../../src/factory/localAgentRoute";
import type { FactoryDraft } from "../../src/factory/targets";

const current = { systemPrompt: "Be brief.", loadedSkills: ["notes"], loadedTools: ["read"], loadedPlugins: [] };

describe("the local agent's configuration file", () => {
  it.each([
    [["AGENTS.md", ".tamsu/agent/config.json"], ".tamsu/agent/config.json"],
    [["/etc/tamsu/config.json", "config.json"], "config.json"],
    [["https://example.test/config.json", "a • config.json"], null],
    [[".tamsu/settings.json"], null],
    [undefined, null],
  ])("among %j is %j", (files, expected) => {
    expect(configFileOf(files)).toBe(expected);
  });

  it.each([
    ["AGENTS.md", true],
    ["docs/CLAUDE.md", true],
    [".tamsu/settings.json", true],
    ["notes.md", false],
    ["/home/u/AGENTS.md", false],
  ])("%s is editable as text: %s", (path, expected) => {
    expect(editableIdentityFile(path)).toBe(expected);
  });

  it.each([
    ["unreadable JSON keeps the current values and no history", "{not json", { ...current, editHistory: [] }],
    ["an array is no configuration", "[1]", { ...current, editHistory: [] }],
    [
      "wrongly typed fields keep the current values; history entries of the wrong shape are dropped",
      JSON.stringify({
        systemPrompt: 3,
        loadedSkills: ["maps", 1],
        loadedTools: ["bash"],
        loadedPlugins: "x",
        editHistory: [{ path: "c", action: "a", timestamp: "t" }, { path: 1 }],
      }),
      { ...current, loadedTools: ["bash"], editHistory: [{ path: "c", action: "a", timestamp: "t" }] },
    ],
  ])("%s", (_, text, expected) => {
    expect(parseLocalAgentConfig(text, current).config).toEqual(expected);
  });

  it("writes two-space JSON with a final line break, the file's other keys kept, the new edit first and twelve at most", async () => {
    const history = Array.from({ length: 12 }, (_, i) => ({
      path: "config.json",
      action: `edit ${i}`,
      timestamp: `t${i}`,
    }));
    const loaded = parseLocalAgentConfig(JSON.stringify({ theme: "dark", ...current, editHistory: history }), current);
    const writes: Array<Record<string, unknown>> = [];
    const progress: string[] = [];
    const next = { ...current, systemPrompt: "Be kind." };
    const saved = await saveLocalAgentConfig("config.json", loaded, next, {
      invoke: async (_, args) => void writes.push(args ?? {}),
      progress: (t) => progress.push(t),
      now: () => new Date(2026, 0, 2, 3, 4, 5),
    });
    const contents = writes[0].contents as string;
    expect(contents.endsWith("}\n")).toBe(true);
    expect(contents).toContain('\n  "theme": "dark",\n');
    const written = JSON.parse(contents);
    expect(written.systemPrompt).toBe("Be kind.");
    expect(written.editHistory).toHaveLength(12);
    expect(written.editHistory[0]).toEqual({
      path: "config.json",
      action: "Saved system prompt",
      timestamp: new Date(2026, 0, 2, 3, 4, 5).toLocaleString(),
    });
    expect(written.editHistory[11].action).toBe("edit 10");
    expect(saved.loaded.config.editHistory).toEqual(written.editHistory);
    expect(progress).toEqual(["Saving to config.json…"]);
    expect(saved.message).toBe("System prompt saved to config.json");
    expect(configText(loaded, next, written.editHistory[0])).toBe(contents);
  });

  it.each([
    ["only the prompt", { systemPrompt: "Be kind." }, "Saved system prompt", "System prompt"],
    ["only the skills", { loadedSkills: ["b", "a", "c"] }, "Saved loaded skills", "Loaded skills"],
    [
      "the skills reordered: nothing of one kind alone",
      { loadedSkills: ["b", "a"] },
      "Published Factory draft",
      "Factory draft",
    ],
    ["only the tools", { loadedTools: [] }, "Saved loaded tools", "Loaded tools"],
    [
      "the prompt and the plugins",
      { systemPrompt: "Be kind.", loadedPlugins: ["p2"] },
      "Published Factory draft",
      "Factory draft",
    ],
  ])("names a save by what it changed: %s", (_, change, action, what) => {
    const before = { systemPrompt: "Hi", loadedSkills: ["a", "b"], loadedTools: ["read"], loadedPlugins: ["p1"] };
    expect(saveAction(before, { ...before, ...change })).toEqual({ action, what });
  });

  it("says why a save failed, and that there is no file to save to", async () => {
    const loaded = parseLocalAgentConfig("{}", current);
    const ports = { invoke: async () => Promise.reject(""), progress: () => {} };
    await expect(saveLocalAgentConfig("config.json", loaded, current, ports)).rejects.toThrow(
      "Unable to save agent config",
    );
    await expect(
      saveLocalAgentConfig("config.json", loaded, current, {
        ...ports,
        invoke: async () => Promise.reject("Path must stay inside the repo"),
      }),
    ).rejects.toThrow("Path must stay inside the repo");
    await expect(saveLocalAgentConfig(null, loaded, current, ports)).rejects.toThrow(
      "This runtime does not expose a writable agent config file.",
    );
  });
});

describe("publishing the local agent", () => {
  const saved: FactoryDraft = {
    name: "Juno",
    role: "Tamsu agent",
    description: "",
    systemPrompt: "Be brief.",
    access: "only-me",
    provider: "openai",
    model: "gpt-5",
    thinking: null,
    tools: ["read"],
    plugins: [],
    skills: [{ name: "notes", description: "", path: "skills/notes/SKILL.md", content: "" }],
  };
  const ports = () => {
    const done: string[] = [];
    return {
      done,
      setSkillEnabled: async (name: string, on: boolean) => void done.push(`${on ? "on" : "off"}:${name}`),
      rename: async (name: string) => void done.push(`rename:${name}`),
      progress: () => {},
      saveAvatar: async () => void done.push("avatar"),
      saveConfig: async (draft: FactoryDraft) => (done.push(`config:${draft.systemPrompt}`), "saved"),
    };
  };

  it("switches skills, renames, stores the avatar, then saves the configuration", async () => {
    const p = ports();
    const text = await publishLocalAgent(
      saved,
      { ...saved, name: "Juno Two", systemPrompt: "Be kind.", skills: [] },
      p,
      true,
    );
    expect(p.done).toEqual(["off:notes", "rename:Juno Two", "avatar", "config:Be kind."]);
    expect(text).toBe("Juno Two is published and ready.");
  });

  it("leaves the configuration alone when only the name changed", async () => {
    const p = ports();
    await publishLocalAgent(saved, { ...saved, name: "Juno Two" }, p);
    expect(p.done).toEqual(["rename:Juno Two"]);
  });

  it("saves a changed route with the fallback chosen on the page, and remembers a changed access", async () => {
    const p = ports();
    const routes: unknown[] = [];
    const access: unknown[] = [];
    const save = {
      ...p,
      saveRoute: async (draft: FactoryDraft, fallback: string | null) => (
        routes.push([draft.model, fallback]), "Model routing saved"
      ),
      saveAccess: (a: FactoryDraft["access"]) => void access.push(a),
    };
    await publishLocalAgent(saved, { ...saved, model: "gpt-4" }, save);
    await publishLocalAgent(saved, { ...saved, access: "participant-conversations" }, save, false, {
      saved: null,
      chosen: "anthropic/opus",
    });
    await publishLocalAgent(saved, saved, save, false, { saved: "anthropic/opus", chosen: "anthropic/opus" });
    expect(routes).toEqual([
      ["gpt-4", null],
      ["gpt-5", "anthropic/opus"],
    ]);
    expect(access).toEqual(["participant-conversations"]);
    expect(p.done).toEqual([]);
  });

  it("changes nothing when the route or the avatar has nowhere to go", async () => {
    const p = ports();
    await expect(publishLocalAgent(saved, { ...saved, model: "gpt-4", skills: [] }, p)).rejects.toThrow(
      "Model routing updates are unavailable for this runtime.",
    );
    await expect(
      publishLocalAgent(saved, { ...saved, skills: [] }, p, false, { saved: null, chosen: "anthropic/opus" }),
    ).rejects.toThrow("Model routing updates are unavailable for this runtime.");
    await expect(
      publishLocalAgent(saved, { ...saved, skills: [] }, { ...p, saveAvatar: undefined }, true),
    ).rejects.toThrow("Local agent identity updates are unavailable in this session.");
    expect(p.done).toEqual([]);
  });
});

describe("the local agent's route in its settings file", () => {
  it("writes the default provider, model and level beside the rest, drops the level for the model's default, and leaves a file that is no object alone", async () => {
    const files: Record<string, string> = {
      "s.json": JSON.stringify({ agent_name: "Juno", default_thinking: "low" }),
      "bad.json": "[1]",
    };
    const invoke = async (name: string, args?: Record<string, unknown>) => {
      if (name === "desktop_read_workspace_text_file") return files[String(args?.path)];
      files[String(args?.path)] = String(args?.contents);
      return null;
    };
    expect(
      await saveAgentRoute(invoke, "s.json", { provider: "anthropic", model: "anthropic/opus", thinking: "high" }),
    ).toBe("Model routing saved to s.json");
    expect(JSON.parse(files["s.json"])).toEqual({
      agent_name: "Juno",
      default_provider: "anthropic",
      default_model: "opus",
      default_thinking: "high",
    });
    await saveAgentRoute(invoke, "s.json", { provider: null, model: "openai/gpt-5", thinking: null });
    expect(JSON.parse(files["s.json"])).toEqual({
      agent_name: "Juno",
      default_provider: "openai",
      default_model: "gpt-5",
    });
    expect(files["s.json"].endsWith("}\n")).toBe(true);
    await expect(
      saveAgentRoute(invoke, "bad.json", { provider: "openai", model: "gpt-5", thinking: null }),
    ).rejects.toThrow("bad.json is not a settings object");
    expect(files["bad.json"]).toBe("[1]");
    expect(settingsFileOf(["AGENTS.md", ".tamsu/settings.json"])).toBe(".tamsu/settings.json");
    expect(settingsFileOf(["/etc/settings.json", "my-settings.json"])).toBeNull();
  });

  it("remembers the access and fallback model; unreadable values read as the defaults", () => {
    localStorage.setItem(LOCAL_AGENT_KEY, "{broken");
    expect(readLocalAgentPrefs()).toEqual({ access: "only-me", fallbackModel: null });
    writeLocalAgentPrefs({ access: "participant-conversations", fallbackModel: "anthropic/opus" });
    expect(readLocalAgentPrefs()).toEqual({ access: "participant-conversations", fallbackModel: "anthropic/opus" });
    localStorage.clear();
  });
});
