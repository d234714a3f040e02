import { afterEach, describe, expect, it } from "vitest";
import { screen } from "@testing-library/react";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";

let desktop: FakeDesktop | null = null;

afterEach(() => {
  desktop?.uninstall();
  document.body.innerHTML = "";
});

describe("the page's start", () => {
  it("asks for the stored session before drawing its views, draws them at once, and the sign-in gate takes that one answer", async () => {
    desktop = installFakeDesktop();
    const root = document.createElement("div");
    root.id = "root";
    document.body.append(root);
    let drawnAtLoad: boolean | null = null;
    let answer!: (value: unknown) => void;
    desktop.answer.set("cloud_session_load", () => {
      drawnAtLoad ??= root.childElementCount > 0;
      return new Promise((resolve) => (answer = resolve));
    });
    await import("../../src/main");
    expect(desktop.calls[0]?.[0]).toBe("cloud_session_load");
    expect(drawnAtLoad).toBe(false);
    // The first view (the sync screen) is in the page as the entry module's task ends.
    expect(root.querySelector('[role="status"]')).not.toBeNull();
    expect(screen.queryByText("Welcome to Tamsu")).toBeNull();
    answer(null);
    await screen.findByText("Welcome to Tamsu");
    expect(desktop.calls.filter(([name]) => name === "cloud_session_load")).toHaveLength(1);
  });
});
