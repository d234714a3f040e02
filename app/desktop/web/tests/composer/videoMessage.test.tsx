import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { VideoReviewDialog } from "../../src/composer/VideoMessage";
import { useVideoMessages, type VideoFlowDeps } from "../../src/composer/videoFlow";
import {
  cameraErrorText,
  elapsedText,
  posterSize,
  posterTime,
  recordingType,
  VIDEO_ERRORS,
  videoFileName,
  VideoRecording,
  type CameraDeps,
  type RecorderLike,
} from "../../src/composer/videoMessage";

// jsdom's Blob has no arrayBuffer(); its FileReader reads it.
const blobBytes = (blob: Blob) =>
  new Promise<number[]>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve([...new Uint8Array(reader.result as ArrayBuffer)]);
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(blob);
  });

class FakeRecorder implements RecorderLike {
  state = "inactive";
  ondataavailable: ((event: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  options: unknown;
  start(timeslice: number) {
    expect(timeslice).toBe(1000);
    this.state = "recording";
  }
  stop() {
    this.state = "inactive";
    this.ondataavailable?.({ data: new Blob(["tail"]) });
    queueMicrotask(() => this.onstop?.());
  }
  emit(text: string) {
    this.ondataavailable?.({ data: new Blob([text]) });
  }
}

function camera(overrides: Partial<CameraDeps> = {}) {
  const calls: Array<[string, unknown]> = [];
  const recorders: FakeRecorder[] = [];
  const timers: Array<{ run: () => void; ms: number; cleared: boolean }> = [];
  const tracks = [{ stop: vi.fn() }];
  let slowAppend: Promise<void> | null = null;
  const deps: CameraDeps = {
    getUserMedia: async () => ({ getTracks: () => tracks }) as unknown as MediaStream,
    isTypeSupported: (type) => type === "video/mp4",
    createRecorder: (_stream, options) => {
      const recorder = new FakeRecorder();
      recorder.options = options;
      recorders.push(recorder);
      return recorder;
    },
    invoke: (async (name: string, args?: Record<string, unknown>) => {
      calls.push([name, args]);
      if (name === "desktop_chat_attachment_stream_start") return "stream-1";
      if (name === "desktop_chat_attachment_stream_append" && slowAppend) await slowAppend;
      if (name === "desktop_chat_attachment_stream_finish")
        return { path: "/att/Video.mp4", name: "Video 2026-01-02 03.04.05.mp4", sizeBytes: 12 };
      return null;
    }) as CameraDeps["invoke"],
    now: () => new Date(Date.UTC(2026, 0, 2, 3, 4, 5)),
    bytesOf: blobBytes,
    setTimer: (run, ms) => {
      const timer = { run, ms, cleared: false };
      timers.push(timer);
      return () => void (timer.cleared = true);
    },
    ...overrides,
  };
  return { deps, calls, recorders, timers, tracks, slow: (p: Promise<void>) => (slowAppend = p) };
}

describe("video messages", () => {
  it("names, times and sizes as shown", () => {
    expect(videoFileName(new Date(Date.UTC(2026, 0, 2, 3, 4, 5)))).toBe("Video 2026-01-02 03.04.05.mp4");
    expect([elapsedText(0), elapsedText(9_999), elapsedText(61_000)]).toEqual([
      "0:00 / 1:00",
      "0:09 / 1:00",
      "1:00 / 1:00",
    ]);
    expect([recordingType(() => true), recordingType((t) => t === "video/mp4"), recordingType(() => false)]).toEqual([
      "video/mp4;codecs=avc1.42E01E,mp4a.40.2",
      "video/mp4",
      null,
    ]);
    expect([posterTime(10), posterTime(0.6), posterTime(0.1), posterTime(Number.NaN)]).toEqual([0.5, 0.3, 0, 0]);
    expect([posterSize(1280, 720), posterSize(320, 240), posterSize(0, 10)]).toEqual([
      { width: 480, height: 270 },
      { width: 320, height: 240 },
      { width: 0, height: 0 },
    ]);
  });

  it.each([
    ["NotAllowedError", VIDEO_ERRORS.denied],
    ["NotFoundError", VIDEO_ERRORS.noDevice],
    ["NotReadableError", VIDEO_ERRORS.busy],
    ["TypeError", VIDEO_ERRORS.other],
  ])("a camera refusal %s reads as its sentence", async (name, text) => {
    const { deps } = camera({ getUserMedia: async () => Promise.reject(Object.assign(new Error("x"), { name })) });
    await expect(VideoRecording.open(deps)).rejects.toThrow(text);
    expect(cameraErrorText({ name })).toBe(text);
  });

  it("refuses without a camera or MP4 recording before asking for the camera", async () => {
    const ask = vi.fn();
    await expect(VideoRecording.open(camera({ getUserMedia: undefined }).deps)).rejects.toThrow(
      VIDEO_ERRORS.unsupported,
    );
    await expect(VideoRecording.open(camera({ getUserMedia: ask, isTypeSupported: () => false }).deps)).rejects.toThrow(
      VIDEO_ERRORS.noMp4,
    );
    expect(ask).not.toHaveBeenCalled();
  });

  it("hands each second's data over in order, even when an append is slow, and finishes the file", async () => {
    const { deps, calls, recorders, timers, tracks, slow } = camera();
    const recording = await VideoRecording.open(deps);
    await recording.start();
    expect(recorders[0].options).toEqual({
      mimeType: "video/mp4",
      videoBitsPerSecond: 1_600_000,
      audioBitsPerSecond: 64_000,
    });
    expect(timers[0].ms).toBe(60_000);
    let release = () => {};
    slow(new Promise<void>((resolve) => (release = resolve)));
    recorders[0].emit("one");
    recorders[0].emit("two");
    const stopped = recording.stop();
    await new Promise((resolve) => setTimeout(resolve, 5));
    release();
    const video = await stopped;
    const appended = calls
      .filter(([name]) => name === "desktop_chat_attachment_stream_append")
      .map(([, args]) => String.fromCharCode(...(args as { data: number[] }).data));
    expect(appended).toEqual(["one", "two", "tail"]);
    expect(calls[0]).toEqual(["desktop_chat_attachment_stream_start", { name: "Video 2026-01-02 03.04.05.mp4" }]);
    expect(calls.at(-1)).toEqual(["desktop_chat_attachment_stream_finish", { streamId: "stream-1" }]);
    expect(video).toMatchObject({ path: "/att/Video.mp4", mimeType: "video/mp4", sizeBytes: 12 });
    expect(String.fromCharCode(...(await blobBytes(video.blob)))).toBe("onetwotail");
    expect(tracks[0].stop).toHaveBeenCalled();
    expect(timers[0].cleared).toBe(true);
  });

  it("the 60 s limit asks to stop; a failed recorder or an empty file cancels the file with its sentence", async () => {
    const first = camera();
    const recording = await VideoRecording.open(first.deps);
    const limit = vi.fn();
    recording.onLimit = limit;
    await recording.start();
    first.timers[0].run();
    expect(limit).toHaveBeenCalledTimes(1);
    first.recorders[0].onerror?.(new Event("error"));
    await expect(recording.stop()).rejects.toThrow(VIDEO_ERRORS.recorderFailed);
    expect(first.calls.at(-1)).toEqual(["desktop_chat_attachment_stream_cancel", { streamId: "stream-1" }]);

    const second = camera();
    const empty = await VideoRecording.open(second.deps);
    await empty.start();
    second.recorders[0].stop = function () {
      this.state = "inactive";
      queueMicrotask(() => this.onstop?.());
    };
    await expect(empty.stop()).rejects.toThrow(VIDEO_ERRORS.empty);
    expect(second.calls.map(([name]) => name)).toEqual([
      "desktop_chat_attachment_stream_start",
      "desktop_chat_attachment_stream_cancel",
    ]);
  });

  it("the review sends only once the video plays and has its poster; Cancel and Retake are offered", async () => {
    let givePoster: (url: string) => void = () => {};
    const onSend = vi.fn();
    const onCancel = vi.fn();
    const onRetake = vi.fn();
    render(
      <VideoReviewDialog
        video={{ name: "Video A.mp4", path: "/a.mp4", url: "blob:a", recorded: true }}
        onSend={onSend}
        onCancel={onCancel}
        onRetake={onRetake}
        poster={() => new Promise((resolve) => (givePoster = resolve))}
      />,
    );
    const dialog = screen.getByRole("dialog", { name: "Review Video A.mp4" });
    const send = screen.getByRole("button", { name: "Send video" });
    expect(screen.getByText("Preparing video preview")).toBeTruthy();
    expect(send).toHaveProperty("disabled", true);
    fireEvent.canPlay(dialog.querySelector("video")!);
    expect(screen.getByText("Preparing video poster…")).toBeTruthy();
    expect(send).toHaveProperty("disabled", true);
    await act(async () => givePoster("data:image/jpeg;base64,AA"));
    expect(send).toHaveProperty("disabled", false);
    fireEvent.click(send);
    expect(onSend).toHaveBeenCalledWith("data:image/jpeg;base64,AA");
    fireEvent.click(screen.getByRole("button", { name: "Retake" }));
    fireEvent.click(screen.getByRole("button", { name: "Close video review" }));
    expect([onRetake.mock.calls.length, onCancel.mock.calls.length]).toEqual([1, 1]);
    fireEvent.error(dialog.querySelector("video")!);
    expect(screen.getByText("This video could not be played. Choose another MP4 file.")).toBeTruthy();
    expect(send).toHaveProperty("disabled", true);
  });

  it("a chosen MP4 file is offered for its early upload once when its review opens, and given up on Cancel", async () => {
    URL.createObjectURL = vi.fn(() => "blob:video");
    URL.revokeObjectURL = vi.fn();
    const opened: string[] = [];
    const abandoned: string[] = [];
    const discarded: string[] = [];
    const deps: VideoFlowDeps = {
      camera: () => camera().deps,
      read: async () => new Uint8Array([1, 2, 3]),
      discard: async (path) => void discarded.push(path),
      send: vi.fn(),
      reviewOpened: (path) => void opened.push(path),
      reviewAbandoned: (path) => void abandoned.push(path),
      onError: vi.fn(),
    };
    let review: (items: Parameters<ReturnType<typeof useVideoMessages>["review"]>[0]) => void = () => {};
    function Harness() {
      const flow = useVideoMessages(deps, true);
      review = flow.review;
      return <>{flow.overlay}</>;
    }
    const view = render(<Harness />);
    await act(async () =>
      review([
        {
          id: "a",
          name: "Clip.mp4",
          path: "/att/Clip.mp4",
          kind: "file",
          mimeType: "video/mp4",
          sizeBytes: 3,
        } as never,
      ]),
    );
    expect(screen.getByRole("dialog", { name: "Review Clip.mp4" })).toBeTruthy();
    view.rerender(<Harness />);
    expect(opened).toEqual(["/att/Clip.mp4"]);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(abandoned).toEqual(["/att/Clip.mp4"]);
    expect(discarded).toEqual(["/att/Clip.mp4"]);
    expect(deps.send).not.toHaveBeenCalled();
  });
});
