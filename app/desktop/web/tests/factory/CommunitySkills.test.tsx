import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import {
  CommunitySkillBrowser,
  catalogueChoices,
  installedMatch,
  skillSourceLabel,
  type InstalledSkill,
} from "../../src/factory/CommunitySkills";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";

let desktop: FakeDesktop;
afterEach(() => {
  desktop?.uninstall();
  vi.useRealTimers();
});

const summary = {
  id: "clawhub:ada/pdf",
  provider: "clawhub",
  owner: "ada",
  slug: "pdf-tools",
  name: "PDF tools",
  version: "1.2.0",
  downloads: 1500,
  sourceUrl: "https://clawhub.test/ada/pdf-tools",
};

describe("skill sources and matches", () => {
  it.each([
    [{ provider: "skills-sh", origin: "community" }, "skills.sh"],
    [{ provider: "clawhub" }, "clawhub"],
    [{ origin: "community" }, "Community"],
    [{ origin: "built", scope: "project" }, "Tamsu Factory"],
    [{ scope: "project", origin: "installed" }, "This project"],
    [{ scope: "package" }, "Installed package"],
    [{ scope: "shared" }, "Local library"],
    [{ sourceLabel: "Settings:Team share" }, "Team share"],
    [{ sourceLabel: "" }, "Local library"],
  ])("%j reads %s", (fields, label) => {
    expect(skillSourceLabel({ id: "x", name: "x", ...fields })).toBe(label);
  });

  it.each([
    [["other", "skills-sh"], ["skills-sh"]],
    [["other"], ["clawhub"]],
    [null, ["clawhub"]],
    [
      ["skills-sh", "clawhub"],
      ["skills-sh", "clawhub"],
    ],
  ])("a catalogue list %j gives %j", (listed, choices) => {
    expect(catalogueChoices(listed)).toEqual(choices);
  });

  it("matches an installed skill by provider, owner and source or slug", () => {
    const installed = (over: Partial<InstalledSkill>): InstalledSkill => ({
      id: "i",
      name: "pdf-tools",
      provider: "clawhub",
      owner: "ada",
      ...over,
    });
    expect(installedMatch(summary, [installed({})])).not.toBeNull();
    expect(installedMatch(summary, [installed({ name: "renamed", sourceUrl: summary.sourceUrl })])).not.toBeNull();
    expect(installedMatch(summary, [installed({ owner: "bob" })])).toBeNull();
    expect(installedMatch(summary, [installed({ provider: "skills-sh" })])).toBeNull();
  });
});

describe("CommunitySkillBrowser", () => {
  it("searches 320 ms after two characters, reviews the files and installs with the reviewed digest", async () => {
    vi.useFakeTimers();
    desktop = installFakeDesktop();
    desktop.answer.set("desktop_skill_community_providers", () => ["clawhub", "skills-sh"]);
    desktop.answer.set("desktop_skill_community_search", () => [summary]);
    desktop.answer.set("desktop_skill_community_detail", () => ({
      skill: summary,
      files: [
        { path: "README.md", text: "readme" },
        { path: "SKILL.md", text: "# PDF tools" },
        { path: "icon.png", text: null },
      ],
      skillMd: "# PDF tools",
      securityStatus: "suspicious",
      securitySummary: "Runs a shell command.",
      reviewDigest: "sha256:abc",
    }));
    desktop.answer.set("desktop_skill_community_install", () => ({
      id: "pdf-tools",
      name: "pdf-tools",
      enabled: false,
      provider: "clawhub",
      owner: "ada",
    }));
    const onInstalled = vi.fn();
    render(<CommunitySkillBrowser installed={[]} onInstalled={onInstalled} />);
    await act(async () => {});
    expect(screen.getByPlaceholderText("Search ClawHub")).toBeTruthy();
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "p" } });
    await act(async () => vi.advanceTimersByTime(1000));
    expect(screen.getByText("Search by task, tool, or workflow.")).toBeTruthy();
    expect(desktop.calls.some(([n]) => n === "desktop_skill_community_search")).toBe(false);
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "pd" } });
    await act(async () => vi.advanceTimersByTime(319));
    expect(desktop.calls.filter(([n]) => n === "desktop_skill_community_search")).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(1));
    expect(desktop.calls.filter(([n]) => n === "desktop_skill_community_search").map(([, a]) => a)).toEqual([
      { provider: "clawhub", query: "pd" },
    ]);
    await act(async () => {});
    fireEvent.click(screen.getByRole("button", { name: /PDF tools/ }));
    await act(async () => {});
    expect(screen.getByRole("tab", { name: "SKILL.md" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByText("# PDF tools", { selector: "pre" })).toBeTruthy();
    expect(document.querySelector("[data-verdict]")?.getAttribute("data-verdict")).toBe("warning");
    fireEvent.click(screen.getByRole("tab", { name: "icon.png" }));
    expect(screen.getByText("Preview unavailable for this binary file.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Install reviewed skill" }));
    await act(async () => {});
    expect(desktop.calls.find(([n]) => n === "desktop_skill_community_install")?.[1]).toEqual({
      provider: "clawhub",
      owner: "ada",
      slug: "pdf-tools",
      version: "1.2.0",
      scope: "global",
      reviewedDigest: "sha256:abc",
    });
    expect(onInstalled).toHaveBeenCalledTimes(1);
    expect(screen.getAllByText("Installed").length).toBeGreaterThan(0);
  });

  it("shows the back end's refusal of changed files and marks nothing installed", async () => {
    desktop = installFakeDesktop();
    desktop.answer.set("desktop_skill_community_providers", () => ["clawhub"]);
    desktop.answer.set("desktop_skill_community_search", () => [summary]);
    desktop.answer.set("desktop_skill_community_detail", () => ({
      skill: summary,
      files: [{ path: "SKILL.md", text: "x" }],
      securityStatus: "clean",
      reviewDigest: "d1",
    }));
    desktop.fail.set(
      "desktop_skill_community_install",
      "The skill changed after review. Review it again before installing.",
    );
    render(<CommunitySkillBrowser installed={[]} onInstalled={() => {}} />);
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "pdf" } });
    fireEvent.click(await screen.findByRole("button", { name: /PDF tools/ }, { timeout: 2000 }));
    fireEvent.click(await screen.findByRole("button", { name: "Install reviewed skill" }));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "The skill changed after review. Review it again before installing.",
    );
    expect(screen.queryByText("Installed")).toBeNull();
    expect(document.querySelector("[data-verdict]")?.getAttribute("data-verdict")).toBe("clean");
  });
});
