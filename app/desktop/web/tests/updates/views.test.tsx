import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { UpdateController, type DownloadEvent, type UpdateAdapter } from "../../src/updates/controller";
import { UpdateIndicator, progressPercent, statusLine } from "../../src/updates/UpdateIndicator";
import { LAST_SHOWN_KEY, WhatsNewHost, releaseToShow, type WhatsNewSource } from "../../src/updates/WhatsNew";

function controllerWith(found: boolean, install?: (on: (e: DownloadEvent) => void) => Promise<void>) {
  let relaunched = 0;
  const adapter: UpdateAdapter = {
    isNative: true,
    webOrigin: "https://tamsu.app",
    currentVersion: async () => "0.0.2-beta.3",
    relaunch: async () => void relaunched++,
    check: async () =>
      found
        ? {
            currentVersion: "0.0.2-beta.3",
            version: "0.0.3-beta.1",
            body: "",
            downloadAndInstall: install ?? (async () => {}),
          }
        : null,
  };
  return { controller: new UpdateController(adapter), relaunched: () => relaunched };
}

describe("UpdateIndicator", () => {
  it("stays hidden when the release service has no update", async () => {
    const { controller } = controllerWith(false);
    const { container } = render(<UpdateIndicator controller={controller} />);
    await waitFor(() => expect(controller.getState().status).toBe("up-to-date"));
    expect(container.querySelector("button")).toBeNull();
  });

  it("offers a found update, shows the download and relaunches", async () => {
    let step!: (e: DownloadEvent) => void;
    let finish!: () => void;
    const { controller, relaunched } = controllerWith(true, (on) => {
      step = on;
      return new Promise<void>((r) => (finish = r));
    });
    render(<UpdateIndicator controller={controller} />);
    const button = await screen.findByRole("button", { name: "Tamsu 0.0.3-beta.1 is ready — open update options" });
    expect(button.getAttribute("data-update-status")).toBe("available");
    expect(button.querySelector("img")?.getAttribute("src")).toBe("/blob-wave.gif");
    expect(screen.getByRole("status").textContent).toBe("Tamsu 0.0.3-beta.1 is ready to install");
    fireEvent.click(button);
    expect(screen.getByRole("dialog", { name: "Tamsu update status" }).textContent).toContain(
      "0.0.3-beta.1 · Ready to install.",
    );
    fireEvent.click(screen.getByRole("button", { name: "Update Tamsu now" }));
    act(() => {
      step({ event: "Started", data: { contentLength: 2048 } });
      step({ event: "Progress", data: { chunkLength: 1024 } });
    });
    expect(screen.getByText("Downloading update… 1.0 KB of 2.0 KB")).toBeTruthy();
    expect((screen.getByRole("progressbar", { name: "Update download progress" }) as HTMLProgressElement).value).toBe(
      50,
    );
    expect(screen.queryByRole("button", { name: "Close update status" })).toBeNull();
    await act(async () => finish());
    expect(relaunched()).toBe(1);
  });

  it("keeps a failed install visible with Retry and the manual download", async () => {
    // The host rejects with its sentence as a plain text.
    const { controller } = controllerWith(true, async () => {
      throw "The package signature did not verify.";
    });
    render(<UpdateIndicator controller={controller} />);
    fireEvent.click(await screen.findByRole("button", { name: /is ready/ }));
    fireEvent.click(screen.getByRole("button", { name: "Update Tamsu now" }));
    await screen.findByText("Update failed");
    expect(screen.getByText("The package signature did not verify.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Retry" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Download manually" })).toBeTruthy();
  });

  it("shows the still image to those who prefer reduced motion", async () => {
    const original = window.matchMedia;
    window.matchMedia = ((query: string) => ({
      matches: query.includes("reduce"),
      media: query,
    })) as unknown as typeof window.matchMedia;
    try {
      const { controller } = controllerWith(true);
      render(<UpdateIndicator controller={controller} />);
      const button = await screen.findByRole("button", { name: /is ready/ });
      expect(button.querySelector("img")?.getAttribute("src")).toBe("/blob-wave-static.png");
    } finally {
      window.matchMedia = original;
    }
  });

  it("shows the received count alone without a length", () => {
    const state = { status: "downloading" as const, receivedBytes: 1023 };
    expect(statusLine(state)).toBe("Downloading update… 1023 B");
    expect(progressPercent(state)).toBeNull();
  });
});

describe("What's New", () => {
  const metadata = {
    schemaVersion: 1,
    version: "0.0.2-beta.3",
    notes: "## x\n- y",
    pubDate: "2026-12-01T00:00:00Z",
    changelogUrl: "https://tamsu.app/changelog",
  };
  const source = (version: string, answer: unknown = metadata): WhatsNewSource & { asked: number } => {
    const s = {
      asked: 0,
      version: async () => version,
      metadata: async () => {
        s.asked++;
        return answer;
      },
    };
    return s;
  };

  it("shows the built-in highlights once per version", async () => {
    const first = source("0.0.2-beta.3");
    const { unmount } = render(<WhatsNewHost source={first} />);
    const dialog = await screen.findByRole("dialog", { name: "What’s New in Tamsu" });
    expect(dialog.textContent).toContain("4 product updates in the beta.3 release.");
    expect(screen.getByRole("list", { name: "Release highlights" }).children).toHaveLength(4);
    // The dialog takes focus in its effect, which may run after it is first found.
    await waitFor(() => expect(document.activeElement?.textContent).toBe("Continue"));
    expect(localStorage.getItem(LAST_SHOWN_KEY)).toBe("0.0.2-beta.3");
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    unmount();
    const again = source("0.0.2-beta.3");
    expect(await releaseToShow(again)).toBeNull();
    expect(again.asked).toBe(0);
  });

  it.each([
    ["an invalid running version", source("dev")],
    ["metadata of another version", source("0.0.2-beta.3", { ...metadata, version: "0.0.2-beta.2" })],
    [
      "a failed request",
      {
        version: async () => "0.0.2-beta.3",
        metadata: async () => {
          throw new Error("offline");
        },
      },
    ],
  ])("shows nothing for %s and keeps the stored version", async (_name, s) => {
    expect(await releaseToShow(s)).toBeNull();
    expect(localStorage.getItem(LAST_SHOWN_KEY)).toBeNull();
  });
});
