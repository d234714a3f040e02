import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { MessageAttachments } from "../../src/attachments/MessageAttachments";
import { stillSize } from "../../src/attachments/mediaActivity";

// A hand-driven IntersectionObserver and a canvas that makes a fixed still.
let observers: Array<(near: boolean) => void> = [];
const originals = {
  io: globalThis.IntersectionObserver,
  getContext: HTMLCanvasElement.prototype.getContext,
  toDataURL: HTMLCanvasElement.prototype.toDataURL,
};
beforeEach(() => {
  observers = [];
  globalThis.IntersectionObserver = class {
    targets: Element[] = [];
    constructor(callback: IntersectionObserverCallback) {
      observers.push((near) =>
        callback(
          this.targets.map((target) => ({ isIntersecting: near, target }) as IntersectionObserverEntry),
          this as never,
        ),
      );
    }
    observe(element: Element) {
      this.targets.push(element);
    }
    unobserve(element: Element) {
      this.targets = this.targets.filter((target) => target !== element);
    }
    disconnect() {
      this.targets = [];
    }
  } as never;
  HTMLCanvasElement.prototype.getContext = (() => ({
    drawImage: () => {},
    getImageData: () => ({ data: new Uint8ClampedArray(4) }),
  })) as never;
  HTMLCanvasElement.prototype.toDataURL = () => "data:image/png;base64,STILL";
});
afterEach(() => {
  globalThis.IntersectionObserver = originals.io;
  HTMLCanvasElement.prototype.getContext = originals.getContext;
  HTMLCanvasElement.prototype.toDataURL = originals.toDataURL;
});

describe("GIFs out of view", () => {
  it("show the still made at their first load, and animate again when near", () => {
    const gif = "data:image/gif;base64,R0lGODlhAQABAAAAACw=";
    render(
      <MessageAttachments
        attachments={[
          { kind: "image", name: "party.gif", mimeType: "image/gif", previewUrl: gif, attachmentId: "att_g" },
        ]}
        own={false}
      />,
    );
    const image = screen.getByAltText("party.gif") as HTMLImageElement;
    Object.defineProperty(image, "naturalWidth", { value: 720 });
    Object.defineProperty(image, "naturalHeight", { value: 360 });
    fireEvent.load(image);
    expect(image.getAttribute("src")).toBe(gif);
    act(() => observers.forEach((o) => o(false)));
    expect(image.getAttribute("src")).toBe("data:image/png;base64,STILL");
    act(() => observers.forEach((o) => o(true)));
    expect(image.getAttribute("src")).toBe(gif);
  });

  it("load a picture only while in view, watching the loading tile too (a hidden page counts as out of view)", async () => {
    const observed: Element[] = [];
    const Plain = globalThis.IntersectionObserver;
    globalThis.IntersectionObserver = class extends (Plain as never as {
      new (c: IntersectionObserverCallback): { observe(element: Element): void };
    }) {
      observe(element: Element) {
        observed.push(element);
        super.observe(element);
      }
    } as never;
    render(
      <MessageAttachments
        attachments={[{ kind: "image", name: "far.gif", mimeType: "image/gif", attachmentId: "att_far" }]}
        own={false}
      />,
    );
    expect(observed.map((e) => e.getAttribute("aria-label"))).toEqual(["Loading attached image"]);
    act(() => observers.forEach((o) => o(false)));
    await act(async () => new Promise((r) => setTimeout(r, 50)));
    // The load was stopped when the tile left; nothing was reported.
    expect(screen.getByRole("status", { name: "Loading attached image" })).toBeTruthy();
    act(() => observers.forEach((o) => o(true)));
    // Signed out, the load in view ends unavailable.
    await screen.findByText("Preview unavailable");
  });

  it("draws the still within 360 px on the longer side", () => {
    expect(stillSize(720, 360)).toEqual({ width: 360, height: 180 });
    expect(stillSize(200, 100)).toEqual({ width: 200, height: 100 });
    expect(stillSize(100, 1080)).toEqual({ width: 33, height: 360 });
  });
});
