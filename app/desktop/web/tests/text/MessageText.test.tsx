// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MessageText } from "../../src/text/MessageText";
import { ToolTimeline } from "../../src/activity/ToolTimeline";
import type { TurnView } from "../../src/transcript/types";
import { fixture } from "../emoji/fixture";

// The generated catalogue is empty outside a CMake build.
vi.mock("../../src/emoji/catalog", () => ({ loadEmojiCatalog: async () => ({ emoji: fixture.emoji }) }));

afterEach(cleanup);

describe("message text view", () => {
  it("draws a catalogue emoji from its 512 px picture once loaded, its characters until then, and a shortcode as its sticker", async () => {
    const { container } = render(<MessageText text="hello 😀 and :blob:grinning: or :blob:nothing_here:" />);
    const picture = await vi.waitFor(() => {
      const image = container.querySelector<HTMLImageElement>("img.tamsu-emoji-image");
      if (!image) throw new Error("no picture yet");
      return image;
    });
    expect(picture.src).toBe("https://fonts.gstatic.com/s/e/notoemoji/latest/1f600/512.png");
    const glyph = screen.getByRole("img", { name: "😀" });
    expect([picture.hidden, glyph.textContent]).toEqual([true, "😀"]);
    fireEvent.load(picture);
    expect([picture.hidden, glyph.textContent]).toEqual([false, ""]);
    expect(screen.getByRole("img", { name: "grinning" }).getAttribute("src")).toMatch(
      /\/assets\/blob-emoji\/[0-9a-f]{64}\/1f600\.png$/,
    );
    expect(container.textContent).toContain(":blob:nothing_here:");
  });

  it("draws headings, lists, tables, code with its language, links and mentions", () => {
    render(
      <MessageText
        text={
          "## Plan\n\n- [x] book **train** to https://rail.test/x.\n\n| Step | Action | Expected result | Actual result | Status |\n|---|---|---|---|---|\n| 1 | go | ok | ok | passed |\n\n```py\nprint('hi')\n```\n\nAsk @anna."
        }
      />,
    );
    expect(screen.getByRole("heading", { name: "Plan" })).toBeTruthy();
    expect(screen.getByRole("checkbox", { name: /book/ })).toHaveProperty("checked", true);
    expect(screen.getByRole("link", { name: "https://rail.test/x" }).getAttribute("href")).toBe("https://rail.test/x");
    expect(screen.getByRole("list", { name: "Result steps" }).textContent).toContain("Step 1");
    expect(screen.getByLabelText("Code block language: python")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Copy code" })).toBeTruthy();
    expect(screen.getByLabelText("@anna, person mention")).toBeTruthy();
  });

  it("a link with credentials stays text and a mermaid block draws or shows its source", () => {
    render(<MessageText text={"see https://u:p@evil.test/\n\n```mermaid\nclassDiagram\nA --> B\n```"} />);
    expect(screen.queryByRole("link")).toBeNull();
    expect(screen.getByText("Source preview")).toBeTruthy();
  });

  it("the copy button reads Copied for 1200 ms", async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    render(<MessageText text={"```\nx\n```"} />);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Copy code" }));
      await Promise.resolve();
    });
    expect(writeText).toHaveBeenCalledWith("x");
    expect(screen.getByRole("button", { name: "Copied" })).toBeTruthy();
    act(() => void vi.advanceTimersByTime(1199));
    expect(screen.getByRole("button", { name: "Copied" })).toBeTruthy();
    act(() => void vi.advanceTimersByTime(1));
    expect(screen.queryByRole("button", { name: "Copied" })).toBeNull();
    vi.useRealTimers();
  });
});

describe("tool timeline view", () => {
  it("opens to the thinking row, the layer groups and Done", () => {
    const turn: TurnView = {
      id: "t",
      sessionId: "s",
      prompt: "",
      status: "complete",
      message: "",
      assistantText: "ok",
      thinkingText: "I need to check the tree.\nMore detail.",
      tools: [
        { id: "a", name: "bash", status: "done", arguments: '{"command":"git status"}' },
        { id: "b", name: "read_file", status: "failed", arguments: '{"path":"x"}', detail: "missing" },
      ],
      completed: true,
      succeeded: true,
    };
    render(<ToolTimeline turn={turn} />);
    fireEvent.click(screen.getByRole("button", { name: "check the tree" }));
    expect(screen.getByText("Execution × 1")).toBeTruthy();
    expect(screen.getByText("Observation × 1")).toBeTruthy();
    expect(screen.getByLabelText("Read file, error, missing")).toBeTruthy();
    expect(screen.getByText("Done")).toBeTruthy();
  });
});
