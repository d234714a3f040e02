import { describe, expect, it } from "vitest";
import { projectContextRows, sharedSourceEntries } from "../../src/projects/projectRail";
import type { TranscriptRow } from "../../src/transcript/types";

const row = (patch: Partial<TranscriptRow>): TranscriptRow => ({
  role: "user",
  sender: "Me",
  text: "",
  time: "",
  ...patch,
});

describe("the project rail", () => {
  it("pins the shared sources that name a path as related files, with their detail or the fixed summary", () => {
    expect(
      sharedSourceEntries([
        { label: "Docs", path: "/w/docs/guide.md", detail: "The team's guide" },
        { label: "Specs", path: "./specs/", detail: null },
        { label: "No path", path: null },
      ]).map((e) => [e.id, e.name, e.kind, e.category, e.summary, e.pinned]),
    ).toEqual([
      ["/w/docs/guide.md", "Docs", "document", "related", "The team's guide", true],
      ["specs/", "Specs", "file", "related", "Shared source for this project", true],
    ]);
  });

  it.each([
    [
      "a draft without rows",
      true,
      [],
      false,
      { "Latest activity": "—", "Last active": "--:--", "Latest message": "—", "Session status": "Draft" },
    ],
    [
      "a session whose newest row is a notice",
      false,
      [row({ text: "plan it", time: "09:00" }), row({ role: "system", text: "Model changed", time: "09:05" })],
      false,
      {
        "Latest activity": "Model changed",
        "Last active": "09:05",
        "Latest message": "plan it",
        "Session status": "Active",
      },
    ],
    [
      "a running session answered in its turn",
      false,
      [row({ role: "owned-agent", text: "", time: "10:00", turn: { assistantText: "Done." } as never })],
      true,
      { "Latest activity": "Done.", "Latest message": "Done.", "Session status": "Running" },
    ],
  ])("context of %s", (_, draft, rows, running, expected) => {
    const context = Object.fromEntries(
      projectContextRows({ summary: "", backgroundSystem: null, sessionName: "S", draft, rows, running }),
    );
    expect(context).toMatchObject({
      "Project summary": "—",
      "Background system": "—",
      "Active session": "S",
      ...expected,
    });
  });
});
