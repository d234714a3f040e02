import { describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { StrictMode } from "react";
import { Signal, Store, useStore, type Readable } from "../../src/shared/store";

describe("Signal", () => {
  it("tells each listener with the arguments and counts the times it fired", () => {
    const signal = new Signal<[string, number]>();
    const heard: string[] = [];
    const stop = signal.subscribe((a, b) => heard.push(`${a}${b}`));
    signal.subscribe((a) => heard.push(a.toUpperCase()));
    expect(signal.getSnapshot()).toBe(0);
    signal.notify("x", 1);
    stop();
    signal.notify("y", 2);
    expect(heard).toEqual(["x1", "X", "Y"]);
    expect(signal.getSnapshot()).toBe(2);
  });

  it("skips a listener that goes while others are told and tells one that comes only the next time", () => {
    const signal = new Signal();
    const heard: string[] = [];
    let stopB = () => {};
    const late = () => heard.push("late");
    signal.subscribe(() => {
      heard.push("a");
      stopB();
      signal.subscribe(late);
    });
    stopB = signal.subscribe(() => heard.push("b"));
    signal.notify();
    expect(heard).toEqual(["a"]);
    signal.notify();
    expect(heard).toEqual(["a", "a", "late"]);
  });

  it("starts with the first listener and stops with the last, once each however often one unsubscribes", () => {
    const onFirst = vi.fn();
    const onLast = vi.fn();
    const signal = new Signal({ onFirst, onLast });
    const a = () => {};
    const stopA = signal.subscribe(a);
    const stopAAgain = signal.subscribe(a);
    const stopB = signal.subscribe(() => {});
    expect([onFirst.mock.calls.length, signal.listening]).toEqual([1, true]);
    stopA();
    stopAAgain();
    expect(onLast).not.toHaveBeenCalled();
    stopB();
    stopB();
    expect([onLast.mock.calls.length, signal.listening]).toEqual([1, false]);
    signal.subscribe(a);
    expect(onFirst).toHaveBeenCalledTimes(2);
    signal.clear();
    expect([signal.listening, onLast.mock.calls.length]).toEqual([false, 1]);
  });
});

describe("Store", () => {
  it("tells the new value, and nothing for the value it holds", () => {
    const same = { n: 1 };
    const store = new Store(same);
    const heard: number[] = [];
    store.subscribe((value) => heard.push(value.n));
    store.set(same);
    store.set({ n: 2 });
    store.set(store.getSnapshot());
    store.set({ n: 3 });
    expect(heard).toEqual([2, 3]);
    expect(store.getSnapshot()).toEqual({ n: 3 });
  });
});

describe("useStore", () => {
  function Shown({ store, select }: { store: Readable<{ name: string; count: number }> | null; select?: boolean }) {
    const all = useStore(store);
    const name = useStore(store, (value) => value.name);
    return <p>{select ? (name ?? "none") : all ? `${all.name}:${all.count}` : "none"}</p>;
  }

  it("shows the value, each new one, the selected part, and nothing without a store", () => {
    const listened = { first: 0, last: 0 };
    const store = new Store(
      { name: "a", count: 0 },
      { onFirst: () => (listened.first += 1), onLast: () => (listened.last += 1) },
    );
    const listening = () => listened.first > listened.last;
    const { rerender, unmount } = render(
      <StrictMode>
        <Shown store={store} />
      </StrictMode>,
    );
    expect(screen.getByText("a:0")).toBeTruthy();
    act(() => store.set({ name: "a", count: 1 }));
    expect(screen.getByText("a:1")).toBeTruthy();
    rerender(<Shown store={store} select />);
    act(() => store.set({ name: "b", count: 1 }));
    expect(screen.getByText("b")).toBeTruthy();
    rerender(<Shown store={null} />);
    expect(screen.getByText("none")).toBeTruthy();
    expect(listening()).toBe(false);
    rerender(<Shown store={store} />);
    expect(listening()).toBe(true);
    unmount();
    expect(listening()).toBe(false);
  });

  it("re-renders a view of richer state on each time its signal fires", () => {
    const signal = new Signal();
    const items: string[] = [];
    function Items() {
      useStore(signal);
      return <p>{items.join(",") || "empty"}</p>;
    }
    render(<Items />);
    expect(screen.getByText("empty")).toBeTruthy();
    items.push("one");
    act(() => signal.notify());
    expect(screen.getByText("one")).toBeTruthy();
  });
});
