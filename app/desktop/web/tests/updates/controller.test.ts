import { describe, expect, it } from "vitest";
import {
  UpdateController,
  type DownloadEvent,
  type FoundUpdate,
  type UpdateAdapter,
  type UpdateState,
} from "../../src/updates/controller";

function adapter(over: Partial<UpdateAdapter> = {}, update?: Partial<FoundUpdate> | null) {
  const log: string[] = [];
  const found: FoundUpdate | null =
    update === null
      ? null
      : {
          currentVersion: "0.0.2-beta.3",
          version: "0.0.3-beta.1",
          body: "notes",
          downloadAndInstall: async (on: (e: DownloadEvent) => void) => {
            on({ event: "Started", data: { contentLength: 3000 } });
            on({ event: "Progress", data: { chunkLength: 1000 } });
            on({ event: "Progress", data: { chunkLength: 2000 } });
            on({ event: "Finished" });
          },
          ...update,
        };
  const a: UpdateAdapter & { log: string[] } = {
    log,
    isNative: true,
    webOrigin: "https://tamsu.app",
    check: async () => (log.push("check"), found),
    currentVersion: async () => " 0.0.2-beta.3 ",
    relaunch: async () => void log.push("relaunch"),
    ...over,
  };
  return a;
}

describe("UpdateController", () => {
  it("reports an empty answer as up to date", async () => {
    const controller = new UpdateController(adapter({}, null));
    expect(await controller.check()).toEqual({ status: "up-to-date", currentVersion: "0.0.2-beta.3" });
  });

  it("finds an update, downloads it with progress, installs and relaunches", async () => {
    const a = adapter();
    const controller = new UpdateController(a);
    const seen: UpdateState[] = [];
    controller.subscribe((s) => seen.push(s));
    const first = controller.check();
    expect(controller.check()).toBe(first);
    expect(await first).toMatchObject({
      status: "available",
      latestVersion: "0.0.3-beta.1",
      manualDownloadUrl: "https://tamsu.app/updates/releases/0.0.3-beta.1/Tamsu_0.0.3-beta.1_linux-x86_64.tar.gz",
    });
    await controller.install();
    expect(seen.map((s) => `${s.status}:${s.receivedBytes ?? ""}/${s.totalBytes ?? ""}`)).toEqual([
      "checking:/",
      "available:/",
      "downloading:0/",
      "downloading:0/3000",
      "downloading:1000/3000",
      "downloading:3000/3000",
      "installing:3000/3000",
      "installing:3000/3000",
      "relaunching:3000/3000",
    ]);
    expect(a.log).toEqual(["check", "relaunch"]);
  });

  it("keeps a download without length at the received count", async () => {
    const controller = new UpdateController(
      adapter(
        {},
        {
          downloadAndInstall: async (on) => {
            on({ event: "Started", data: {} });
            on({ event: "Progress", data: { chunkLength: 10 } });
            throw new Error("signature verification failed");
          },
        },
      ),
    );
    await controller.check();
    await expect(controller.install()).rejects.toThrow("signature verification failed");
    expect(controller.getState()).toMatchObject({
      status: "failed",
      failureStage: "install",
      receivedBytes: 10,
      totalBytes: undefined,
      error: "signature verification failed",
    });
  });

  it("refuses to install without a checked update and keeps a failed check's version", async () => {
    const controller = new UpdateController(
      adapter({
        check: async () => {
          throw "";
        },
      }),
    );
    await expect(controller.install()).rejects.toThrow("No checked Tamsu update is available.");
    expect(await controller.check()).toMatchObject({
      status: "failed",
      failureStage: "check",
      currentVersion: "0.0.2-beta.3",
      error: "Unable to check for Tamsu updates. Check your connection and try again.",
    });
  });

  it("retries a failed check by checking and a failed install by installing", async () => {
    let checks = 0;
    let installs = 0;
    const a = adapter({
      check: async () => {
        checks++;
        if (checks === 1) throw new Error("offline");
        return {
          currentVersion: "0.0.2-beta.3",
          version: "0.0.3",
          downloadAndInstall: async () => {
            installs++;
            if (installs === 1) throw new Error("truncated");
          },
        };
      },
    });
    const controller = new UpdateController(a);
    await controller.check();
    await controller.retry();
    expect(controller.getState()).toMatchObject({ status: "available", manualDownloadUrl: undefined });
    await expect(controller.install()).rejects.toThrow("truncated");
    await controller.retry();
    expect([checks, installs]).toEqual([2, 2]);
    expect(a.log).toEqual(["relaunch"]);
  });

  it("outside the desktop stays idle and during an install answers the current state", async () => {
    const browser = new UpdateController(adapter({ isNative: false }));
    expect(await browser.check()).toEqual({ status: "idle" });
    let release!: () => void;
    const controller = new UpdateController(
      adapter({}, { downloadAndInstall: () => new Promise<void>((r) => (release = r)) }),
    );
    await controller.check();
    const install = controller.install();
    expect(controller.install()).toBe(install);
    expect(await controller.check()).toMatchObject({ status: "downloading" });
    release();
    await install;
  });
});
