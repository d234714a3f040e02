import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { useEscapeFallback, useEscapeLayer } from "../../src/shared/escape";

function Popover({ onClose }: { onClose: () => void }) {
  useEscapeLayer(onClose);
  return (
    <div role="menu">
      <input
        aria-label="Rename"
        onKeyDown={(event) => {
          // A field that takes Escape for itself.
          if (event.key === "Escape" && event.currentTarget.value) event.preventDefault();
        }}
      />
    </div>
  );
}

function Page({ onStop }: { onStop: () => void }) {
  const [dialog, setDialog] = useState(false);
  const [popover, setPopover] = useState(false);
  useEscapeFallback(onStop);
  useEscapeLayer(() => setDialog(false), dialog);
  return (
    <main>
      <button type="button" onClick={() => setDialog(true)}>
        Open dialog
      </button>
      {dialog && (
        <div role="dialog">
          <button type="button" onClick={() => setPopover(true)}>
            Open popover
          </button>
          {popover && <Popover onClose={() => setPopover(false)} />}
        </div>
      )}
    </main>
  );
}

const pressEscape = (target: Element | Window = window) => fireEvent.keyDown(target, { key: "Escape" });

describe("Escape", () => {
  it("closes what opened last, one at a time, wherever the focus is, and reaches the page's fallback only when nothing is open", () => {
    const stop = vi.fn();
    render(<Page onStop={stop} />);
    fireEvent.click(screen.getByText("Open dialog"));
    fireEvent.click(screen.getByText("Open popover"));
    pressEscape(screen.getByText("Open dialog").ownerDocument.body);
    expect(screen.queryByRole("menu")).toBeNull();
    expect(screen.getByRole("dialog")).toBeTruthy();
    pressEscape();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(stop).not.toHaveBeenCalled();
    pressEscape();
    expect(stop).toHaveBeenCalledTimes(1);
  });

  it("leaves a press a field took for itself, and forgets a layer once it closes", () => {
    const stop = vi.fn();
    const { unmount } = render(<Page onStop={stop} />);
    fireEvent.click(screen.getByText("Open dialog"));
    fireEvent.click(screen.getByText("Open popover"));
    const field = screen.getByLabelText("Rename") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "draft" } });
    pressEscape(field);
    expect(screen.getByRole("menu")).toBeTruthy();
    fireEvent.change(field, { target: { value: "" } });
    pressEscape(field);
    expect(screen.queryByRole("menu")).toBeNull();
    unmount();
    pressEscape();
    expect(stop).not.toHaveBeenCalled();
  });
});
