import { describe, expect, it } from "vitest";
import {
  artifactTargetKey,
  buildStatusLabel,
  createTargetKey,
  existingSkillSeed,
  legacyAgentTargetKey,
  newBuildSeed,
  normalizedSkillName,
  parseTargetKey,
} from "../../src/factory/targets";

describe("target keys", () => {
  it.each([
    [
      artifactTargetKey("acct/1", "agent", "agent:é 1"),
      "account:acct%2F1:agent:agent%3A%C3%A9%201",
      { kind: "agent", artifactId: "agent:é 1", creating: false },
    ],
    [
      artifactTargetKey(null, "skill", "my-skill"),
      "device:skill:my-skill",
      { kind: "skill", artifactId: "my-skill", creating: false },
    ],
    [
      artifactTargetKey("a", "plugin", "plugin:x"),
      "account:a:plugin:plugin%3Ax",
      { kind: "plugin", artifactId: "plugin:x", creating: false },
    ],
    [
      createTargetKey("a", "tool", "r 1"),
      "account:a:create:tool:r%201",
      { kind: "tool", artifactId: null, creating: true },
    ],
    [legacyAgentTargetKey("a", "ag:1"), "account:a:agent:ag:1", { kind: "agent", artifactId: "ag:1", creating: false }],
  ])("%s", (key, text, parsed) => {
    expect(key).toBe(text);
    expect(parseTargetKey(key)).toEqual(parsed);
  });

  it.each(["", "agent:x", "account:nocolon", "device:widget:x", "device:agent:", "account:a:create:widget:1"])(
    "reads %j as no target",
    (key) => {
      expect(parseTargetKey(key)).toBeNull();
    },
  );

  it("makes a new random id for every new build", () => {
    expect(createTargetKey(null, "agent")).not.toBe(createTargetKey(null, "agent"));
    expect(createTargetKey(null, "agent")).toMatch(/^device:create:agent:[0-9a-f-]{36}$/);
  });
});

describe("skill names in drafts", () => {
  it.each([
    ["My Review Skill!", "my-review-skill"],
    ["--Hello__World--", "hello-world"],
    ["Ünïcode only", "n-code-only"],
    ["!!!", ""],
    [`${"a".repeat(63)} b`, "a".repeat(63)],
    ["x".repeat(70), "x".repeat(64)],
  ])("%j becomes %j", (name, normalized) => {
    expect(normalizedSkillName(name)).toBe(normalized);
  });

  it("seed an edited skill under its normalised name and path, or 'skill'", () => {
    expect(existingSkillSeed({ name: "My Review Skill!", description: "Reviews", content: "# R" }).skills).toEqual([
      { name: "my-review-skill", description: "Reviews", path: "skills/my-review-skill/SKILL.md", content: "# R" },
    ]);
    expect(existingSkillSeed({ name: "???", description: "", content: "x" }).skills[0].path).toBe(
      "skills/skill/SKILL.md",
    );
    expect(existingSkillSeed({ name: "a", description: "", content: null }).skills).toEqual([]);
  });

  it("seed a new skill build with one skill whose front matter names it", () => {
    const seed = newBuildSeed("skill");
    expect(
      seed.skills[0].content.startsWith(
        '---\nname: new-skill\ndescription: "Describe when this skill should be used."\n---\n\n# New skill\n',
      ),
    ).toBe(true);
    expect(newBuildSeed("plugin")).toMatchObject({
      name: "New plugin",
      role: "Tamsu plugin",
      plugins: ["new-plugin"],
      tools: [],
    });
    expect(newBuildSeed("agent", { provider: "p", model: "m", thinking: "low" })).toMatchObject({
      name: "New agent",
      access: "only-me",
      model: "m",
    });
  });
});

describe("build status label", () => {
  const ready = {
    lifecycle: "draft",
    draft: {},
    validation: { valid: true, fingerprint: "f1" },
    testReport: { passed: true, fingerprint: "f1" },
  };
  it.each([
    ["opening", ready, true, false, "Loading"],
    ["published", { ...ready, lifecycle: "published" }, false, false, "Published"],
    ["no draft", { ...ready, draft: undefined }, false, false, "Needs setup"],
    ["an invalid draft", { ...ready, validation: { valid: false, fingerprint: "f1" } }, false, false, "Needs setup"],
    ["publish ready", { ...ready, publishReady: true, testReport: null }, false, false, "Ready to publish"],
    ["the own local agent", { ...ready, testReport: null }, false, true, "Ready to publish"],
    ["no test report", { ...ready, testReport: null }, false, false, "Needs testing"],
    [
      "a stale test report",
      { ...ready, validation: { valid: true, fingerprint: "f2" } },
      false,
      false,
      "Needs testing",
    ],
    ["a failed test", { ...ready, testReport: { passed: false, fingerprint: "f1" } }, false, false, "Needs testing"],
    ["a passed current test", ready, false, false, "Private draft"],
  ] as const)("%s", (_name, status, opening, own, label) => {
    expect(buildStatusLabel(status, opening, own)).toBe(label);
  });
});
