import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { render, screen, waitFor } from "@testing-library/react";
import { ArtifactPreview, framedDocument } from "../../src/details/ArtifactPreview";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";

let fake: FakeDesktop;
beforeEach(() => {
  fake = installFakeDesktop();
});
afterEach(() => fake.uninstall());

const lines = (text: string) => ({
  path: "x",
  truncated: false,
  lines: text.split("\n").map((t, i) => ({ number: i + 1, text: t })),
});

describe("artifact previews", () => {
  it("runs an agent's page in a frame that may run scripts and nothing else", async () => {
    fake.answer.set("desktop_chat_artifact_preview", () =>
      lines("<h1>Hi</h1><script>parent.postMessage(1,'*')</script>"),
    );
    const { container } = render(<ArtifactPreview path="out/page.html" baseRoot="/w" cacheKey="a" />);
    await screen.findByTitle("page.html");
    const frame = container.querySelector("iframe")!;
    expect(frame.getAttribute("sandbox")).toBe("allow-scripts");
    expect(frame.getAttribute("srcdoc")).toContain("default-src 'none'");
  });

  it("injects the rail style only in the rail, and wraps an SVG", () => {
    expect(framedDocument("<svg/>", "svg", true)).toContain('data-tamsu-artifact-preview="rail"');
    expect(framedDocument("<p>x</p>", "page", false)).not.toContain("data-tamsu-artifact-preview");
  });

  it.each([
    ["docs/a.csv", "name,\n1,2", "Column 2"],
    ["a.json", '{"a":', '{"a":'],
    ["empty.md", "", "This artifact is empty."],
  ])("shows %s", async (path, text, shown) => {
    fake.answer.set("desktop_chat_artifact_preview", () => lines(text));
    const { container } = render(<ArtifactPreview path={path} baseRoot="/w" cacheKey={`k:${path}`} />);
    await waitFor(() => expect(container.textContent).toContain(shown));
  });

  it("tells a missing file apart from other failures", async () => {
    fake.answer.set("desktop_chat_artifact_preview", () => {
      throw "No such file or directory (os error 2)";
    });
    render(<ArtifactPreview path="gone.md" baseRoot="/w" cacheKey="m" />);
    await screen.findByText("File is not on disk yet");
    fake.answer.set("desktop_chat_artifact_preview", () => {
      throw "Permission denied";
    });
    render(<ArtifactPreview path="locked.md" baseRoot="/w" cacheKey="p" />);
    await screen.findByText("Unable to preview this file");
    await screen.findByText("Permission denied");
  });
});
