import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import { EmojiPicker } from "../../src/emoji/EmojiPicker";
import { RECENTS_KEY } from "../../src/emoji/picker";
import { fixture } from "./fixture";

describe("the emoji picker", () => {
  it("focuses its search, finds by keyword with the Results heading, and clears the search on a tab switch", () => {
    render(<EmojiPicker data={fixture} onSelect={() => {}} />);
    const field = screen.getByLabelText("Search Noto Emoji");
    expect(document.activeElement).toBe(field);
    expect(screen.getByText("Noto Emoji", { selector: ".tamsu-emoji-heading span" })).toBeTruthy();
    fireEvent.change(field, { target: { value: "heart" } });
    expect(screen.getByText("Results")).toBeTruthy();
    const grid = screen.getByRole("listbox", { name: "Noto Emoji" });
    expect(
      within(grid)
        .getAllByRole("option")
        .map((o) => o.getAttribute("aria-label")),
    ).toEqual(["smiling face with heart-eyes", "sparkling heart"]);
    expect(screen.getByText("2")).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: "Blob Emoji" }));
    expect((screen.getByLabelText("Search Blob Emoji") as HTMLInputElement).value).toBe("");
    expect(within(screen.getByRole("listbox", { name: "Blob Emoji" })).getAllByRole("option")).toHaveLength(
      fixture.stickers.length,
    );
  });

  it("records a choice at the front of the recents and hands it over", () => {
    const chosen = vi.fn();
    render(<EmojiPicker data={fixture} onSelect={chosen} initial="blob" />);
    fireEvent.click(screen.getByRole("option", { name: "blob smile" }));
    fireEvent.click(screen.getByRole("tab", { name: "Noto Emoji" }));
    fireEvent.click(screen.getByRole("option", { name: "fire" }));
    expect(chosen.mock.calls.map(([item]) => item.text)).toEqual([":blob:blob_smile:", "🔥"]);
    expect(JSON.parse(localStorage.getItem(RECENTS_KEY)!)).toEqual(["noto:1f525", "blob_smile"]);
    fireEvent.click(screen.getByRole("tab", { name: "Recent" }));
    expect(screen.getByText("Recently used", { selector: ".tamsu-emoji-heading span" })).toBeTruthy();
    expect(
      within(screen.getByRole("listbox", { name: "Recently used" }))
        .getAllByRole("option")
        .map((o) => o.getAttribute("aria-label")),
    ).toEqual(["fire", "blob smile"]);
  });
});
