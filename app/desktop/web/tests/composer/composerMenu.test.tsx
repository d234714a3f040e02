import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { Composer } from "../../src/composer/Composer";

const commands = [
  { value: "/name", label: "Rename" },
  { value: "/new", label: "New session" },
  { value: "/reload", label: "Reload" },
];

function Field() {
  const [draft, setDraft] = useState("");
  return (
    <Composer draft={draft} onDraft={setDraft} onSend={vi.fn()} running={false} agentChat slashCommands={commands} />
  );
}

const selected = () =>
  screen.getAllByRole("option").find((option) => option.getAttribute("aria-selected") === "true")?.textContent;

describe("the slash menu's highlighted command", () => {
  it("follows the arrows and goes back to the first whenever the draft changes, even to a text it was moved at", () => {
    render(<Field />);
    const box = screen.getByRole("textbox", { name: "Message" });
    fireEvent.change(box, { target: { value: "/" } });
    expect(selected()).toBe("Rename");
    fireEvent.keyDown(box, { key: "ArrowDown" });
    fireEvent.keyDown(box, { key: "ArrowDown" });
    expect(selected()).toBe("Reload");
    fireEvent.change(box, { target: { value: "/n" } });
    expect(selected()).toBe("Rename");
    fireEvent.keyDown(box, { key: "ArrowUp" });
    expect(selected()).toBe("New session");
    fireEvent.change(box, { target: { value: "/" } });
    expect(selected()).toBe("Rename");
    fireEvent.keyDown(box, { key: "ArrowUp" });
    fireEvent.keyDown(box, { key: "Enter" });
    expect((box as HTMLTextAreaElement).value).toBe("/reload");
  });
});
