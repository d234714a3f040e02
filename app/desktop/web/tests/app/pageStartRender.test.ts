// The page's start as the window runs it: index.html's bootstrap script, then the entry module. The file is not
// a view test, so React's DOM loads with the entry, after the commit counter below is in place.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";

let desktop: FakeDesktop | null = null;

afterEach(() => {
  desktop?.uninstall();
  document.body.innerHTML = "";
});

// The bootstrap's inline script, run as the page runs it before its modules load.
function runBootstrap() {
  const html = readFileSync(resolve(__dirname, "../../index.html"), "utf8");
  const inline = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  expect(inline).toHaveLength(1);
  new Function(inline[0])();
}

// Counts React's commits as the developer tools would see them.
function countCommits(): { commits: number } {
  const count = { commits: 0 };
  Object.assign(globalThis, {
    __REACT_DEVTOOLS_GLOBAL_HOOK__: {
      supportsFiber: true,
      inject: () => 1,
      onCommitFiberRoot: () => void count.commits++,
      onCommitFiberUnmount: () => {},
      onPostCommitFiberRoot: () => {},
    },
  });
  return count;
}

describe("the page's start with the stored session already answered", () => {
  it("draws the sign-in page in its first commit, while the entry module runs", async () => {
    desktop = installFakeDesktop();
    const root = document.createElement("div");
    root.id = "root";
    document.body.append(root);
    runBootstrap();
    // The answer comes while the modules load.
    await new Promise((resolve) => setTimeout(resolve, 0));
    const count = countCommits();
    await import("../../src/main");
    expect(root.textContent).toContain("Welcome to Tamsu");
    // And nothing drawn again before the window's shape is asked for (a task later): the first frame has it.
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(count.commits).toBe(1);
    expect(desktop.calls.filter(([name]) => name === "cloud_session_load")).toHaveLength(1);
  });
});
