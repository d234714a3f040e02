import { fireEvent, render, screen } from "@testing-library/react";
import { expect, test, vi } from "vitest";
import { MessageAttachments } from "../../src/attachments/MessageAttachments";

// The modules read anew after a reset compose the window's state as a window's views have them do.
const composeFreshWindows = () => import("../../src/app/windowComposition");

test("a received video without a local file and without a session says so and offers the retry", async () => {
  render(
    <MessageAttachments
      attachments={[{ kind: "file", name: "clip.mp4", mimeType: "video/mp4", attachmentId: "att_v", sizeBytes: 5000 }]}
      own={false}
      progress={null}
      uploads={null}
    />,
  );
  fireEvent.click(screen.getByRole("button", { name: "Play clip.mp4" }));
  expect((await screen.findByRole("alert")).textContent).toBe("Sign in to play this video.");
  expect(screen.getByRole("button", { name: "Retry loading clip.mp4" })).toBeTruthy();
});

test("a playing video opens in a separate window at its address and time", async () => {
  vi.resetModules();
  vi.doMock("../../src/cloud/sessionStore", () => ({
    cloudSessionStore: { load: async () => ({ token: "tok", accountId: "acc" }) },
  }));
  vi.doMock("../../src/people/peopleStores", () => ({
    peopleClient: () => ({
      attachmentPlayback: async () => "https://cloud.example/v1/cloud/attachments/att_v/content",
      attachmentContent: async () => new Blob([]),
    }),
  }));
  // Outside the desktop the preview opens as a popup of the page.
  const popup = vi.spyOn(window, "open").mockReturnValue({ closed: false } as Window);
  await composeFreshWindows();
  const { MessageAttachments: Fresh } = await import("../../src/attachments/MessageAttachments");
  render(
    <Fresh
      attachments={[{ kind: "file", name: "clip.mp4", mimeType: "video/mp4", attachmentId: "att_v", sizeBytes: 5000 }]}
      own={false}
      progress={null}
      uploads={null}
    />,
  );
  fireEvent.click(screen.getByRole("button", { name: "Play clip.mp4" }));
  const open = await screen.findByRole("button", { name: "Open clip.mp4 in a separate window" });
  const video = document.querySelector("video")!;
  Object.defineProperty(video, "currentTime", { value: 3.5, configurable: true });
  video.pause = () => {};
  fireEvent.click(open);
  const key = Object.keys(localStorage).find((k) => k.startsWith("tamsu:attachment-media:"))!;
  expect(JSON.parse(localStorage.getItem(key)!)).toMatchObject({
    initialMediaUrl: "https://cloud.example/v1/cloud/attachments/att_v/content",
    initialMediaTime: 3.5,
    selectedIndex: 0,
  });
  expect(popup).toHaveBeenCalledWith(
    expect.stringContaining("mediaPreview=1"),
    "tamsu-media-preview",
    expect.stringContaining("width=1080"),
  );
  popup.mockRestore();
  vi.doUnmock("../../src/cloud/sessionStore");
  vi.doUnmock("../../src/people/peopleStores");
});

test("a video the composer sent plays at once from the review's copy, without the cloud", async () => {
  vi.resetModules();
  const playback = vi.fn(async () => "https://cloud.example/never");
  vi.doMock("../../src/people/peopleStores", () => ({ peopleClient: () => ({ attachmentPlayback: playback }) }));
  const windowState = (await composeFreshWindows()).createWindowState();
  const { WindowContext } = await import("../../src/window/windowContext");
  const { MessageAttachments: Fresh } = await import("../../src/attachments/MessageAttachments");
  windowState.media.tables.composerVideos.keep("/store/take.mp4", "blob:http://tamsu.test/take", { revoke: () => {} });
  render(
    <WindowContext.Provider value={windowState}>
      <Fresh
        attachments={[
          {
            kind: "file",
            name: "take.mp4",
            mimeType: "video/mp4",
            localPath: "/store/take.mp4",
            sizeBytes: 5000,
            previewUrl: "data:image/png;base64,iVBORw0KGgo=",
          },
        ]}
        own
        progress={null}
        uploads={null}
      />
    </WindowContext.Provider>,
  );
  fireEvent.click(screen.getByRole("button", { name: "Play take.mp4" }));
  await screen.findByRole("button", { name: "Open take.mp4 in a separate window" });
  expect(document.querySelector("video")!.getAttribute("src")).toBe("blob:http://tamsu.test/take");
  expect(playback).not.toHaveBeenCalled();
  expect(screen.queryByRole("alert")).toBeNull();
  vi.doUnmock("../../src/people/peopleStores");
});
