import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { chooseView } from "../../src/app/RootView";
import { invitationToken } from "../../src/app/invitation";
import { storedLoginMode } from "../../src/app/SignInPage";
import { MediaPreviewView, clampZoom, isVideo } from "../../src/app/MediaPreviewView";
import { mediaRequestKey } from "../../src/attachments/mediaRequest";

const TOKEN = `tamsu_gi_${"A".repeat(43)}`;

describe("window views", () => {
  it.each([
    ["?authPopup=1&callWindow=1", "auth-popup"],
    ["?mediaPreview=1&callWindow=1", "media-preview"],
    ["?callWindow=1", "call"],
    ["?callWindow=0", "main"],
    ["", "main"],
  ])("%s shows %s", (search, view) => {
    expect(chooseView(search)).toBe(view);
  });

  it("removes a stored login mode that is neither login nor signup", () => {
    localStorage.setItem("tamsu.cloud.loginMode", "register");
    expect(storedLoginMode()).toBe("login");
    expect(localStorage.getItem("tamsu.cloud.loginMode")).toBeNull();
    localStorage.setItem("tamsu.cloud.loginMode", "signup");
    expect(storedLoginMode()).toBe("signup");
  });
});

describe("group invitations", () => {
  it.each([
    [TOKEN, TOKEN],
    [`  ${TOKEN} `, TOKEN],
    [`https://tamsu.app/g/${TOKEN}`, TOKEN],
    [`https://WWW.Tamsu.app/g/${TOKEN}?x=1`, TOKEN],
    [`tamsu://group-invite/${TOKEN}`, TOKEN],
    [`https://tamsu.app/g/${TOKEN.slice(0, -1)}`, null],
    [`https://evil.example/g/${TOKEN}`, null],
    [`http://tamsu.app/g/${TOKEN}`, null],
    [`https://tamsu.app/x/${TOKEN}`, null],
    [`tamsu://other/${TOKEN}`, null],
    ["tamsu_gi_short", null],
  ])("%s gives %s", (text, token) => {
    expect(invitationToken(text)).toBe(token);
  });
});

describe("media preview", () => {
  it("keeps the zoom within 0.25 and 4 and knows its videos", () => {
    expect(clampZoom(4.25)).toBe(4);
    expect(clampZoom(0)).toBe(0.25);
    expect(isVideo({ mimeType: "video/mp4" })).toBe(true);
    expect(isVideo({ mimeType: null, name: "clip.MP4" })).toBe(true);
    expect(isVideo({ mimeType: "application/octet-stream", name: "clip.mp4" })).toBe(true);
    expect(isVideo({ mimeType: "image/png", name: "clip.mp4" })).toBe(false);
  });

  it("says what it waits for and zooms an image with the keys", () => {
    const { unmount } = render(<MediaPreviewView requestId="" />);
    expect(screen.getByText("This media preview is no longer available.")).toBeTruthy();
    unmount();
    const missing = render(<MediaPreviewView requestId="gone" />);
    expect(screen.getByText("Opening media…")).toBeTruthy();
    missing.unmount();

    localStorage.setItem(
      mediaRequestKey("r1"),
      JSON.stringify({
        requestId: "r1",
        selectedIndex: 0,
        attachments: [
          { name: "a.png", mimeType: "image/png", previewUrl: "data:image/png;base64,AAAA" },
          { name: "b.png", mimeType: "image/png" },
        ],
      }),
    );
    const { container } = render(<MediaPreviewView requestId="r1" />);
    const view = () => container.querySelector(".app-attachment-media-view")!;
    for (let i = 0; i < 20; i += 1) act(() => void fireEvent.keyDown(window, { key: "+", ctrlKey: true }));
    expect(view().getAttribute("data-zoom")).toBe("4");
    act(() => void fireEvent.keyDown(window, { key: "0", ctrlKey: true }));
    expect(view().getAttribute("data-zoom")).toBe("1");
    act(() => void fireEvent.keyDown(window, { key: "ArrowRight" }));
    expect(screen.getByText("Image 2 of 2")).toBeTruthy();
  });
});
