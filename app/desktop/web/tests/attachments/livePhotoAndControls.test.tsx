import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { livePhotoMotion, type MotionDeps } from "../../src/attachments/livePhoto";
import { LivePhotoPlayer } from "../../src/attachments/LivePhotoPlayer";
import { MessageAttachments } from "../../src/attachments/MessageAttachments";
import { ControlsVisibility } from "../../src/attachments/videoControls";

afterEach(() => vi.useRealTimers());
// jsdom has no media playback.
HTMLMediaElement.prototype.pause = () => {};
HTMLMediaElement.prototype.play = () => Promise.resolve();

const parts = {
  video: { attachmentId: "att_mov", mimeType: "video/quicktime" },
  playback: { attachmentId: "att_mp4", name: "IMG.mp4", mimeType: "video/mp4" },
};

function motionDeps(over: Partial<MotionDeps> = {}): MotionDeps & { read: string[] } {
  const read: string[] = [];
  return {
    read,
    cachedPath: async () => null,
    readFile: async (path) => {
      read.push(path);
      if (path.startsWith("/gone")) throw new Error("missing");
      return new Uint8Array([1, 2]);
    },
    toUrl: (_bytes, type) => `blob:${type}`,
    session: async () => ({ token: "tok" }),
    playbackAddress: async (_t, id) => `https://cloud.test/v1/cloud/attachments/${id}/content`,
    ...over,
  };
}

describe("the Live Photo motion", () => {
  it("comes from the local playback file, else the cached part, else the cloud's playback address", async () => {
    const local = motionDeps();
    expect(await livePhotoMotion({ livePhoto: parts, livePhotoFiles: { playbackPath: "/lp/IMG.mp4" } }, local)).toBe(
      "blob:video/mp4",
    );
    expect(local.read).toEqual(["/lp/IMG.mp4"]);
    const cached = motionDeps({ cachedPath: async (id) => (id === "att_mp4" ? "/cache/att_mp4" : null) });
    expect(await livePhotoMotion({ livePhoto: parts, livePhotoFiles: { playbackPath: "/gone/IMG.mp4" } }, cached)).toBe(
      "blob:video/mp4",
    );
    expect(cached.read).toEqual(["/gone/IMG.mp4", "/cache/att_mp4"]);
    expect(await livePhotoMotion({ livePhoto: parts }, motionDeps())).toBe(
      "https://cloud.test/v1/cloud/attachments/att_mp4/content",
    );
    await expect(livePhotoMotion({ livePhoto: parts }, motionDeps({ session: async () => null }))).rejects.toThrow(
      "Sign in to play this Live Photo.",
    );
  });

  it("plays over the picture and stops on a second press; a failed load says why", async () => {
    let reached = 0;
    const deps = motionDeps({
      playbackAddress: async (_t, id) => {
        if (++reached === 1) throw new Error("502 from the cloud");
        return `https://cloud.test/v1/cloud/attachments/${id}/content`;
      },
    });
    render(<LivePhotoPlayer photo={{ livePhoto: parts }} deps={() => deps} />);
    const play = async () =>
      act(async () => {
        fireEvent.click(screen.getByRole("button", { name: "Play Live Photo" }));
      });
    await play();
    expect(screen.getByRole("alert").textContent).toBe("Live playback unavailable. Try again.");
    expect(document.querySelector("video")).toBeNull();
    // A press again loads anew, and the note goes.
    await play();
    expect(reached).toBe(2);
    expect(screen.queryByRole("alert")).toBeNull();
    const stop = screen.getByRole("button", { name: "Stop Live Photo" });
    expect(stop.getAttribute("aria-pressed")).toBe("true");
    expect(document.querySelector("video")?.getAttribute("src")).toBe(
      "https://cloud.test/v1/cloud/attachments/att_mp4/content",
    );
    fireEvent.click(stop);
    expect(screen.getByRole("button", { name: "Play Live Photo" }).getAttribute("aria-pressed")).toBe("false");
    // The motion that will not play says so too, and a press plays it from the start.
    await play();
    fireEvent.error(document.querySelector("video")!);
    expect(screen.getByRole("alert").textContent).toBe("Live playback unavailable. Try again.");
    expect(document.querySelector("video")).toBeNull();
    await play();
    expect(document.querySelector("video")?.getAttribute("src")).toBe(
      "https://cloud.test/v1/cloud/attachments/att_mp4/content",
    );
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("reads sign-in when the motion needs the cloud and nobody is signed in", async () => {
    render(<LivePhotoPlayer photo={{ livePhoto: parts }} deps={() => motionDeps({ session: async () => null })} />);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Play Live Photo" }));
    });
    expect(screen.getByRole("alert").textContent).toBe("Sign in to play this Live Photo.");
    expect(screen.getByRole("button", { name: "Play Live Photo" })).toBeTruthy();
  });
});

describe("image tile badges", () => {
  it("mark a Live Photo, and an image over 10 MiB shown through its preview offers its original with the size", () => {
    const preview = "data:image/png;base64,iVBORw0KGgo=";
    render(
      <MessageAttachments
        attachments={[
          { kind: "image", name: "IMG.HEIC", attachmentId: "att_1", previewUrl: preview, livePhoto: parts } as never,
          { kind: "image", name: "big.jpg", attachmentId: "att_2", previewUrl: preview, sizeBytes: 12 * 1024 * 1024 },
        ]}
        own={false}
      />,
    );
    fireEvent.click(screen.getByRole("button", { name: "Expand 2" }));
    expect(screen.getByText("Live Photo")).toBeTruthy();
    expect(screen.getByRole("button", { name: /^Open original/ }).textContent).toBe("Open original 12 MB");
  });
});

describe("video card controls", () => {
  it("show on movement and play, hide 1000 ms later, and stay while paused", () => {
    vi.useFakeTimers();
    const c = new ControlsVisibility();
    c.playing();
    expect(c.visible()).toBe(true);
    vi.advanceTimersByTime(999);
    expect(c.visible()).toBe(true);
    vi.advanceTimersByTime(1);
    expect(c.visible()).toBe(false);
    c.poke();
    expect(c.visible()).toBe(true);
    vi.advanceTimersByTime(600);
    c.poke();
    vi.advanceTimersByTime(600);
    expect(c.visible()).toBe(true);
    c.pausedNow();
    vi.advanceTimersByTime(5000);
    expect(c.visible()).toBe(true);
    c.poke();
    vi.advanceTimersByTime(5000);
    expect(c.visible()).toBe(true);
  });
});
