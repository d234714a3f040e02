import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { RecordingPanel } from "../../src/voice/RecordingPanel";
import { PreviewPlayback } from "../../src/voice/previewPlayback";
import { VoiceRecorder } from "../../src/voice/recorder";
import { Signal } from "../../src/shared/store";

afterEach(() => vi.useRealTimers());

function backEnd(bytes: number) {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const command = async <T,>(name: string, args?: Record<string, unknown>): Promise<T> => {
    calls.push([name, args]);
    if (name === "desktop_voice_record_stop") return { path: "/v/p.m4a", durationMs: 4000, sizeBytes: 9000 } as T;
    if (name === "desktop_chat_read_attachment") return Array(bytes).fill(0) as T;
    if (name === "desktop_voice_seek") return { currentMs: args?.positionMs } as T;
    if (name === "desktop_voice_play") return null as T;
    return null as T;
  };
  return { calls, command };
}

async function reviewed(bytes: number) {
  const { calls, command } = backEnd(bytes);
  const recorder = new VoiceRecorder({ invoke: command, now: () => 0, setTimer: () => 0, clearTimer: () => {} });
  await recorder.start();
  await recorder.stop();
  return { recorder, calls, command };
}

describe("the voice recording panel", () => {
  it("reviews a recording: the trim group, Escape closing it before discarding, and the send button", async () => {
    const { recorder, command } = await reviewed(4096);
    const onSend = vi.fn(async () => {});
    render(<RecordingPanel recorder={recorder} command={command} onSend={onSend} />);
    expect(screen.getByRole("status").textContent).toBe("Ready to send");
    expect(screen.getByText("0:04")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Trim voice recording" }));
    const group = screen.getByRole("group", { name: "Trim voice recording range" });
    fireEvent.change(screen.getByLabelText("Trim voice message start"), { target: { value: "1000" } });
    expect(group.textContent).toContain("Start 0:01");
    expect(screen.getByText("0:03")).toBeTruthy();
    fireEvent.keyDown(screen.getByRole("group", { name: "Voice recording" }), { key: "Escape" });
    expect(screen.queryByRole("group", { name: "Trim voice recording range" })).toBeNull();
    expect(recorder.snapshot().phase).toBe("review");
    expect(screen.getByRole("button", { name: "Send voice message" })).toBeTruthy();
    await act(async () => {
      fireEvent.keyDown(screen.getByRole("group", { name: "Voice recording" }), { key: "Escape" });
    });
    expect(recorder.snapshot().phase).toBe("idle");
  });

  it("refuses to play a recording file under 1024 bytes, and plays the kept range of a good one", async () => {
    const small = await reviewed(800);
    const { unmount } = render(
      <RecordingPanel recorder={small.recorder} command={small.command} onSend={async () => {}} />,
    );
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Play voice recording preview" }));
    });
    expect(screen.getByText("Voice message audio is unavailable.")).toBeTruthy();
    expect(small.calls.some(([n]) => n === "desktop_voice_play")).toBe(false);
    unmount();
    const good = await reviewed(4096);
    good.recorder.setTrim({ startMs: 1500, endMs: 4000 });
    render(<RecordingPanel recorder={good.recorder} command={good.command} onSend={async () => {}} />);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Play voice recording preview" }));
    });
    expect(good.calls.find(([n]) => n === "desktop_voice_seek")?.[1]).toEqual({ path: "/v/p.m4a", positionMs: 1500 });
    expect(screen.getByRole("button", { name: "Pause voice recording preview" })).toBeTruthy();
  });
});

describe("the preview playback", () => {
  it("plays only the kept range: a start outside it begins at its start, its end pauses and returns to the start", async () => {
    vi.useFakeTimers();
    let now = 0;
    const calls: Array<[string, unknown]> = [];
    const command = async <T,>(name: string, args?: Record<string, unknown>) => {
      calls.push([name, args]);
      return (name === "desktop_voice_seek" ? { currentMs: args?.positionMs } : null) as T;
    };
    const p = new PreviewPlayback(
      "/v/q.m4a",
      { startMs: 1000, endMs: 2000 },
      command,
      new Signal<[string]>(),
      () => now,
    );
    await p.seek(1);
    await p.play();
    expect(calls.filter(([n]) => n === "desktop_voice_seek").at(-1)?.[1]).toEqual({
      path: "/v/q.m4a",
      positionMs: 1000,
    });
    now = 500;
    vi.advanceTimersByTime(50);
    expect(p.snapshot()).toMatchObject({ playing: true, positionMs: 1500 });
    expect(p.fraction()).toBe(0.5);
    now = 1001;
    vi.advanceTimersByTime(50);
    expect(p.snapshot()).toMatchObject({ playing: false, positionMs: 1000 });
    await vi.runAllTimersAsync();
    expect(calls.map(([n]) => n).slice(-2)).toEqual(["desktop_voice_pause", "desktop_voice_seek"]);
    p.dispose();
  });
});
