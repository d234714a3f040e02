import { describe, expect, it } from "vitest";
import {
  cleanNoteText,
  formatByteCount,
  manualDownloadUrl,
  parseReleaseNotes,
  releaseHighlights,
  releaseLabel,
  usableReleaseMetadata,
  validVersion,
} from "../../src/updates/releaseNotes";

describe("versions", () => {
  it.each([
    ["0.0.3-beta.1", "https://tamsu.app/updates/releases/0.0.3-beta.1/Tamsu_0.0.3-beta.1_linux-x86_64.tar.gz"],
    ["0.0.3-beta.01", undefined],
    ["0.0.3", undefined],
    ["01.0.3-beta.1", undefined],
    ["0.0.3-rc.1", undefined],
  ])("%s has the manual download %s", (version, url) => {
    expect(manualDownloadUrl("https://tamsu.app", version)).toBe(url);
  });

  it.each([
    [" 0.0.2-beta.3 ", "0.0.2-beta.3"],
    ["1.2.3+build.7", "1.2.3+build.7"],
    ["1.2", null],
    ["1.02.3", null],
    ["", null],
  ])("%j reads as %j", (text, version) => {
    expect(validVersion(text)).toBe(version);
  });

  it.each([
    ["0.0.2-beta.3", "beta.3"],
    ["1.0.0-rc-2", "rc"],
    ["1.0.0", "1.0.0"],
  ])("the release of %s is %s", (version, label) => {
    expect(releaseLabel(version)).toBe(label);
  });

  it.each([
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [5 * 1048576 + 524288, "5.5 MB"],
  ])("%i bytes read %s", (bytes, text) => {
    expect(formatByteCount(bytes)).toBe(text);
  });
});

describe("release notes", () => {
  it("turn one heading with two bullets into two highlights of that category", () => {
    const notes =
      "## Calendar sync\n- Events sync both ways. Edits on the device follow.\n- Import **ICS** files from [links](https://x.test) ([#12], [#14])\n";
    expect(parseReleaseNotes(notes)).toEqual([
      {
        category: "Calendar sync",
        title: "Events sync both ways.",
        detail: "Edits on the device follow.",
        kind: "general",
      },
      { category: "Calendar sync", title: "Import ICS files from links", kind: "general" },
    ]);
  });

  it("classifies sign-in and collaboration items and continues items over plain lines", () => {
    const notes =
      "Intro line\n# Accounts\n- Sign in with GitHub works again\n- Group mentions\nnow notify everyone\n\n# Empty\n";
    expect(parseReleaseNotes(notes)).toEqual([
      { category: "Highlights", title: "Intro line", kind: "general" },
      { category: "Accounts", title: "Sign in with GitHub works again", kind: "sign-in" },
      { category: "Accounts", title: "Group mentions now notify everyone", kind: "collaboration" },
    ]);
  });

  it("keep four highlights of six bullets and prefer the built-in table", () => {
    const notes = `## Things\n${Array.from({ length: 6 }, (_, i) => `- Item ${i}.`).join("\n")}`;
    expect(releaseHighlights("9.9.9", notes).map((h) => h.title)).toEqual(["Item 0.", "Item 1.", "Item 2.", "Item 3."]);
    const builtIn = releaseHighlights("0.0.2-beta.3", notes);
    expect(builtIn.map((h) => h.category)).toEqual([
      "Group planning",
      "Voice messages",
      "Discussions and replies",
      "Reliable agents",
    ]);
    builtIn[0].title = "changed";
    expect(releaseHighlights("0.0.2-beta.3", "")[0].title).toBe("Turn conversations into shared plans with Zorv");
  });

  it("cleans marks, links and trailing reference lists", () => {
    expect(cleanNoteText("  **Bold**  and `code` [here](https://a.test) ([#1]) ")).toBe("Bold and code here");
    expect(cleanNoteText("Keeps (#1) plain text")).toBe("Keeps (#1) plain text");
  });
});

describe("release metadata", () => {
  const good = {
    schemaVersion: 1,
    version: "0.0.2-beta.3",
    notes: "## A\n- b",
    pubDate: "2026-12-01T00:00:00Z",
    changelogUrl: "https://tamsu.app/changelog",
  };
  it.each([
    ["another version", { ...good, version: "0.0.2-beta.2" }],
    ["notes above 16384 characters", { ...good, notes: "x".repeat(16385) }],
    ["blank notes", { ...good, notes: "   " }],
    ["an unparseable date", { ...good, pubDate: "someday" }],
    ["another schema", { ...good, schemaVersion: 2 }],
    ["a list", [good]],
  ])("refuses %s", (_name, value) => {
    expect(usableReleaseMetadata(value, "0.0.2-beta.3")).toBeNull();
  });

  it("keeps notes of 16384 characters and only a safe change-log address", () => {
    expect(usableReleaseMetadata({ ...good, notes: "x".repeat(16384) }, "0.0.2-beta.3")?.changelogUrl).toBe(
      "https://tamsu.app/changelog",
    );
    expect(
      usableReleaseMetadata({ ...good, changelogUrl: "http://tamsu.app/c" }, "0.0.2-beta.3")?.changelogUrl,
    ).toBeUndefined();
    expect(
      usableReleaseMetadata({ ...good, changelogUrl: "https://u:p@tamsu.app/c" }, "0.0.2-beta.3")?.changelogUrl,
    ).toBeUndefined();
  });
});
