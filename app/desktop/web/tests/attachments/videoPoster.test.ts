import { describe, expect, it } from "vitest";
import { captureFrame, posterSize, posterTime, type PosterDeps } from "../../src/attachments/videoPoster";

// A video stand-in: metadata arrives when the test says, a seek answers at once.
class FakeVideo extends EventTarget {
  src = "";
  muted = false;
  preload = "";
  seekedTo: number[] = [];
  private time = 0;
  constructor(
    public duration: number,
    public videoWidth = 1280,
    public videoHeight = 720,
  ) {
    super();
  }
  get currentTime() {
    return this.time;
  }
  set currentTime(t: number) {
    this.time = t;
    this.seekedTo.push(t);
    this.dispatchEvent(new Event("seeked"));
  }
  removeAttribute() {}
  load() {}
}

function rig(video: FakeVideo, encoded: string | null = "data:image/jpeg;base64,FRAME") {
  let fire: (() => void) | null = null;
  const deps: PosterDeps = {
    createVideo: () => video,
    encode: () => encoded,
    setTimer: (run) => (fire = run),
    clearTimer: () => (fire = null),
  };
  return { deps, timeout: () => fire?.() };
}

describe("video posters from a frame", () => {
  it.each([
    [10, 0.5],
    [0.6, 0.3],
    [0.1, 0],
    [Number.NaN, 0],
  ])("of a video of %s s take the frame at %s s", (duration, at) => {
    expect(posterTime(duration)).toBe(at);
  });

  it("are at most 480 px wide", () => {
    expect(posterSize(1280, 720)).toEqual({ width: 480, height: 270 });
    expect(posterSize(320, 240)).toEqual({ width: 320, height: 240 });
  });

  it("seek, encode and answer with the frame and its size", async () => {
    const video = new FakeVideo(8);
    const { deps } = rig(video);
    const made = captureFrame("blob:v", new AbortController().signal, deps);
    video.dispatchEvent(new Event("loadedmetadata"));
    expect(await made).toEqual({ url: "data:image/jpeg;base64,FRAME", width: 480, height: 270 });
    expect(video.seekedTo).toEqual([0.5]);
    expect(video.muted).toBe(true);
  });

  it.each<[string, (v: FakeVideo, r: ReturnType<typeof rig>, c: AbortController) => void, string]>([
    ["time out after 5 s", (_v, r) => r.timeout(), "Video poster timed out."],
    ["fail to load", (v) => v.dispatchEvent(new Event("error")), "Video poster could not load."],
    ["are cancelled", (_v, _r, c) => c.abort(), "Video poster cancelled."],
  ])("%s", async (_name, act, message) => {
    const video = new FakeVideo(3);
    const r = rig(video);
    const controller = new AbortController();
    const made = captureFrame("blob:v", controller.signal, r.deps);
    act(video, r, controller);
    await expect(made).rejects.toThrow(message);
  });
});
