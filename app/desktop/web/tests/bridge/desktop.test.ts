import { afterEach, describe, expect, it, vi } from "vitest";
import {
  desktopCommandErrorMessage,
  invokeDesktopCommand,
  isDesktopShell,
  listenDesktopEvent,
  serializeLatest,
  type NativeBridge,
} from "../../src/bridge/desktop";

function installBridge(bridge: Partial<NativeBridge>) {
  Object.defineProperty(window, "__TAMSU__", { value: bridge, configurable: true });
}

afterEach(() => {
  delete (window as { __TAMSU__?: unknown }).__TAMSU__;
});

describe("desktopCommandErrorMessage", () => {
  it.each([
    [new Error("Execution lease expired"), "Execution lease expired"],
    [new Error("   "), "{}"],
    ["Session not found", "Session not found"],
    ["   ", "Desktop command failed"],
    [{ error: "  Unknown auth attempt: a1  " }, "Unknown auth attempt: a1"],
    [{ message: " ", error: 4, cause: "the cause" }, "the cause"],
    [{ code: 7 }, '{"code":7}'],
    [null, "Desktop command failed"],
    [undefined, "Desktop command failed"],
    [42, "Desktop command failed"],
  ])("%j reads %j", (value, message) => {
    expect(desktopCommandErrorMessage(value)).toBe(message);
  });
});

describe("invokeDesktopCommand", () => {
  it("passes name and arguments and turns a rejection into the back end's sentence", async () => {
    const invoke = vi.fn(async (name: string) => {
      if (name === "bad") throw "Session is unavailable";
      return { ok: name };
    });
    installBridge({ invoke });
    expect(isDesktopShell()).toBe(true);
    await expect(invokeDesktopCommand("desktop_chat_state", { activeSessionId: null })).resolves.toEqual({
      ok: "desktop_chat_state",
    });
    expect(invoke).toHaveBeenCalledWith("desktop_chat_state", { activeSessionId: null });
    await expect(invokeDesktopCommand("bad")).rejects.toThrow("Session is unavailable");
  });

  it("hands a poll's command its answer one step after the bridge's, through the command table too", async () => {
    const { desktopCommand } = await import("../../src/bridge/commands");
    installBridge({ invoke: () => Promise.resolve([]) });
    for (const call of [
      () => invokeDesktopCommand("desktop_chat_active_turns"),
      () => desktopCommand("desktop_chat_active_turns"),
    ]) {
      // Microtask turns from the call to its answer: each promise layer between them adds some.
      let turns = 0;
      let answered = false;
      void call().then(() => (answered = true));
      while (!answered && turns < 20) {
        await null;
        turns += 1;
      }
      expect(turns).toBeLessThanOrEqual(3);
    }
  });

  it("fails outside the desktop", async () => {
    expect(isDesktopShell()).toBe(false);
    await expect(invokeDesktopCommand("desktop_chat_state")).rejects.toThrow(/only available in the desktop app/);
  });
});

describe("listenDesktopEvent", () => {
  it("removes a listener whose subscription completes after it was removed", async () => {
    let release: (() => void) | null = null;
    const stop = vi.fn();
    installBridge({
      listen: (_event, handler) =>
        new Promise((resolve) => {
          release = () => {
            handler({ event: "x", payload: 1 });
            resolve(stop);
          };
        }),
    });
    const seen: unknown[] = [];
    const remove = listenDesktopEvent("x", (p) => seen.push(p));
    remove();
    release!();
    await Promise.resolve();
    await Promise.resolve();
    expect(stop).toHaveBeenCalledTimes(1);
    expect(seen).toEqual([]);
  });
});

describe("serializeLatest", () => {
  it("applies only the newest value after a running call, at most twice", async () => {
    const applied: string[] = [];
    let finish: (() => void) | null = null;
    const set = serializeLatest<string>(
      (value) =>
        new Promise<void>((resolve) => {
          applied.push(value);
          finish = resolve;
        }),
    );
    const first = set("login");
    const second = set("signup");
    const third = set("main");
    finish!();
    await vi.waitFor(() => expect(applied).toEqual(["login", "main"]));
    finish!();
    await Promise.all([first, second, third]);
    expect(applied).toEqual(["login", "main"]);
    await set("main");
    expect(applied).toEqual(["login", "main"]);
  });

  it("passes a failure of the newest value to its caller and drops one of a replaced value", async () => {
    const calls: string[] = [];
    const pending: Array<{ value: string; resolve: () => void; reject: (e: Error) => void }> = [];
    const set = serializeLatest<string>(
      (value) =>
        new Promise<void>((resolve, reject) => {
          calls.push(value);
          pending.push({ value, resolve, reject });
        }),
    );
    const a = set("a");
    const b = set("b");
    pending.shift()!.reject(new Error("a failed"));
    await vi.waitFor(() => expect(calls).toEqual(["a", "b"]));
    pending.shift()!.reject(new Error("b failed"));
    await expect(b).rejects.toThrow("b failed");
    await expect(a).resolves.toBeUndefined();
  });
});
