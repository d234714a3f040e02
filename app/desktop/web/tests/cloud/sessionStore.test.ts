import { afterEach, describe, expect, it } from "vitest";
import { DesktopCommandError } from "../../src/bridge/desktop";
import { cloudSessionStore } from "../../src/cloud/sessionStore";

const stored = { token: "t1", accountId: "acct_1", expiresAt: "2099-01-01T00:00:00Z", deviceId: "dev_1" };

// The desktop's bridge, answering the stored session with `answer` and noting each command.
function installBridge(answer: unknown) {
  const calls: string[] = [];
  Object.defineProperty(window, "__TAMSU__", {
    configurable: true,
    value: {
      label: "main",
      invoke: async (name: string) => {
        calls.push(name);
        return name === "cloud_session_load" ? answer : null;
      },
      listen: async () => () => {},
    },
  });
  return calls;
}

// What the page's bootstrap asked for before the scripts loaded.
const askedAtStart = (session: Promise<unknown>) => {
  session.catch(() => {});
  window.__TAMSU_BOOTSTRAP__ = { session };
};

afterEach(() => {
  delete (window as { __TAMSU__?: unknown }).__TAMSU__;
  delete window.__TAMSU_BOOTSTRAP__;
  cloudSessionStore.reset();
});

describe("the stored session asked for at the page's start", () => {
  it("is the first load's answer, without asking the back end again; later loads ask once it is forgotten", async () => {
    const calls = installBridge(null);
    askedAtStart(Promise.resolve(stored));
    expect(await cloudSessionStore.load()).toEqual(stored);
    expect(calls).toEqual([]);
    cloudSessionStore.reset();
    expect(await cloudSessionStore.load()).toBeNull();
    expect(calls).toEqual(["cloud_session_load"]);
  });

  it("is known without waiting once it came, and not before", async () => {
    const calls = installBridge(null);
    askedAtStart(Promise.resolve(stored));
    expect(cloudSessionStore.known()).toBeNull();
    // As index.html's bootstrap notes it once it came.
    window.__TAMSU_BOOTSTRAP__!.answered = { value: stored };
    expect(cloudSessionStore.known()).toEqual({ entry: stored });
    expect(await cloudSessionStore.load()).toEqual(stored);
    expect(calls).toEqual([]);
    cloudSessionStore.reset();
    expect(cloudSessionStore.known()).toBeNull();
  });

  it("fails the first load as the command would", async () => {
    installBridge(null);
    askedAtStart(Promise.reject("no secret store"));
    const failure = await cloudSessionStore.load().catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(DesktopCommandError);
    expect(failure).toMatchObject({ command: "cloud_session_load", message: "no secret store" });
  });

  it("is dropped by a save or a clear: a load while one runs asks the back end", async () => {
    const newer = { ...stored, token: "t2" };
    for (const [write, written] of [
      [() => cloudSessionStore.clear(), null],
      [() => cloudSessionStore.save(newer), newer],
    ] as const) {
      cloudSessionStore.reset();
      const calls = installBridge(written);
      askedAtStart(Promise.resolve(stored));
      const writing = write();
      expect(await cloudSessionStore.load()).toEqual(written);
      await writing;
      expect(calls).toContain("cloud_session_load");
    }
  });
});
