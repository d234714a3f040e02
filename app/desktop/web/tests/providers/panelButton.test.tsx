import { afterEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { PanelButton } from "../../src/shared/PanelButton";

afterEach(() => vi.restoreAllMocks());

describe("panel buttons", () => {
  it("act once for mouse-up, pointer-up and click together, again after 250 ms, and keep their events from the window", () => {
    let now = 1000;
    vi.spyOn(performance, "now").mockImplementation(() => now);
    const act = vi.fn();
    const parent = vi.fn();
    render(
      <div onMouseUp={parent} onClick={parent} onMouseDown={parent} onPointerUp={parent}>
        <PanelButton onActivate={act}>Go</PanelButton>
      </div>,
    );
    const button = screen.getByRole("button", { name: "Go" });
    fireEvent.mouseDown(button);
    fireEvent.mouseUp(button);
    fireEvent.pointerUp(button);
    fireEvent.click(button);
    expect(act).toHaveBeenCalledTimes(1);
    now += 249;
    fireEvent.click(button);
    expect(act).toHaveBeenCalledTimes(1);
    now += 1;
    fireEvent.click(button);
    expect(act).toHaveBeenCalledTimes(2);
    expect(parent).not.toHaveBeenCalled();
  });

  it("ignores a disabled button", () => {
    const act = vi.fn();
    render(
      <PanelButton onActivate={act} disabled>
        Go
      </PanelButton>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Go" }));
    expect(act).not.toHaveBeenCalled();
  });
});
