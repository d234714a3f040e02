import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { viewOnDemand } from "../../src/shared/onDemand";

// A view with state of its own, so a remount shows as a count back at 0.
function Counter({ label }: { label: string }) {
  const [count, setCount] = useState(0);
  return <button type="button" onClick={() => setCount(count + 1)}>{`${label} ${count}`}</button>;
}

function deferred() {
  let resolve!: () => void;
  const done = new Promise<void>((r) => (resolve = r));
  return { done, resolve };
}

describe("a view read on demand", () => {
  it("holds its place with the waiting element until its module is read, then keeps its state through the parent's renders", async () => {
    const gate = deferred();
    const View = viewOnDemand(
      async () => {
        await gate.done;
        return Counter;
      },
      <p>waiting</p>,
    );
    const { rerender } = render(<View label="a" />);
    expect(screen.getByText("waiting")).toBeTruthy();
    await act(async () => gate.resolve());
    fireEvent.click(await screen.findByRole("button", { name: "a 0" }));
    rerender(<View label="b" />);
    expect(screen.getByRole("button").textContent).toBe("b 1");
  });

  it("is drawn at once, with no waiting turn, once read ahead", async () => {
    const View = viewOnDemand(async () => Counter, <p>waiting</p>);
    View.preload();
    await act(async () => undefined);
    render(<View label="now" />);
    expect(screen.queryByText("waiting")).toBeNull();
    expect(screen.getByRole("button").textContent).toBe("now 0");
  });
});
