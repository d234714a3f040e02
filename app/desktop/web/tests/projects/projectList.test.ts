import { describe, expect, it } from "vitest";
import {
  buildProjectList,
  projectDraftId,
  resolveProjectSelection,
  searchProjects,
} from "../../src/projects/projectList";

describe("project list", () => {
  it("skips an empty canonical session titled New session, and lists the project with the newer message first", () => {
    const groups = buildProjectList(
      [
        { root: "/home/u/a", name: "" },
        { root: "/home/u/b", name: "Bee" },
      ],
      [
        {
          id: "s1",
          kind: "project",
          title: "Plan",
          projectId: "project:/home/u/a",
          lastMessageAtMs: 100,
          hasMessages: true,
        },
        {
          id: "s2",
          kind: "project",
          title: "Build",
          metadata: { projectRoot: "/home/u/b" },
          lastMessageAtMs: 200,
          hasMessages: true,
        },
        { id: "s3", kind: "project", title: "New session", metadata: { projectRoot: "/home/u/c" }, hasMessages: false },
        {
          id: "s4",
          kind: "project",
          title: "Old",
          metadata: { projectRoot: "/home/u/b" },
          updatedAtMs: 50,
          archived: true,
        },
        { id: "s5", kind: "direct-person", title: "Chat", metadata: { projectRoot: "/home/u/b" } },
      ],
    );
    expect(groups.map((g) => [g.id, g.name, g.status, g.sessions.map((s) => s.id)])).toEqual([
      ["project:/home/u/b", "Bee", "Configured", ["s2"]],
      ["project:/home/u/a", "a", "Configured", ["s1"]],
    ]);
  });

  it("keeps a project known only from its sessions, and drops persisted-less empty groups", () => {
    const groups = buildProjectList(
      [],
      [{ id: "s", kind: "project", title: "", metadata: { projectRoot: "/w/x" }, createdAtMs: 5, hasMessages: true }],
    );
    expect(groups.map((g) => [g.name, g.status, g.sessions[0].name])).toEqual([["x", "Local", "Project session"]]);
  });

  it("searches names, roots and session names in any case", () => {
    const groups = buildProjectList(
      [{ root: "/w/site", name: "Website" }],
      [{ id: "s", kind: "project", title: "Hero Banner", projectId: "project:/w/site", hasMessages: true }],
    );
    expect(searchProjects(groups, "BANNER")).toHaveLength(1);
    expect(searchProjects(groups, "nothing")).toHaveLength(0);
  });

  it("resolves the project of a session, else the remembered session, else the first", () => {
    const groups = buildProjectList(
      [
        {
          root: "/a",
          sessions: [
            { id: "a1", updatedAtMs: 2 },
            { id: "a2", updatedAtMs: 1 },
          ],
        },
        { root: "/b", sessions: [{ id: "b1", updatedAtMs: 1 }] },
      ],
      [],
    );
    expect(resolveProjectSelection(groups, null, "b1", new Map())).toMatchObject({ sessionId: "b1" });
    expect(resolveProjectSelection(groups, "project:/a", null, new Map([["project:/a", "a2"]])).sessionId).toBe("a2");
    expect(resolveProjectSelection(groups, "project:/a", "zz", new Map()).sessionId).toBe("a1");
    expect(resolveProjectSelection([], null, null, new Map()).group).toBeNull();
    expect(projectDraftId("project:/a b")).toBe("draft:project:project%3A%2Fa%20b");
  });
});
