import { describe, expect, it } from "vitest";
import {
  clampTrim,
  compressWaveform,
  cutWaveform,
  needsTrim,
  recorderStatus,
  VoiceRecorder,
  type RecorderState,
} from "../../src/voice/recorder";
import { pendingVoiceOf, withTranscript } from "../../src/voice/composerVoice";

// A recorder over a scripted back end and a hand-driven clock.
function rig(script: Partial<Record<string, (args?: Record<string, unknown>) => unknown>> = {}) {
  let now = 0;
  const timers: Array<{ at: number; run: () => void; id: number }> = [];
  let nextId = 0;
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const recorder = new VoiceRecorder({
    invoke: async <T>(name: string, args?: Record<string, unknown>) => {
      calls.push([name, args]);
      const step = script[name];
      if (step) return (await step(args)) as T;
      return null as T;
    },
    now: () => now,
    setTimer: (run, ms) => {
      const id = ++nextId;
      timers.push({ at: now + ms, run, id });
      return id;
    },
    clearTimer: (id) => {
      const i = timers.findIndex((t) => t.id === id);
      if (i >= 0) timers.splice(i, 1);
    },
  });
  const advance = async (ms: number) => {
    const until = now + ms;
    for (;;) {
      timers.sort((a, b) => a.at - b.at);
      const next = timers[0];
      if (!next || next.at > until) break;
      timers.shift();
      now = next.at;
      next.run();
      for (let i = 0; i < 5; i += 1) await Promise.resolve();
    }
    now = until;
  };
  return { recorder, calls, advance };
}

const flush = async () => {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
};

describe("the voice recorder", () => {
  it("samples every 100 ms one at a time and stops into the voice attachment", async () => {
    let level = 0;
    const { recorder, calls, advance } = rig({
      desktop_voice_record_sample: () => ({ level: (level += 0.25) > 1 ? 0.5 : level, durationMs: level * 1000 }),
      desktop_voice_record_stop: () => ({ path: "/voice/a.m4a", sizeBytes: 4000, durationMs: 2499.6 }),
    });
    await recorder.start();
    expect(recorder.snapshot().phase).toBe("recording");
    await advance(450);
    expect(calls.filter(([n]) => n === "desktop_voice_record_sample")).toHaveLength(4);
    const voice = await recorder.stop();
    expect(voice).toEqual({
      id: "voice:/voice/a.m4a",
      name: "Voice message.m4a",
      path: "/voice/a.m4a",
      mimeType: "audio/mp4",
      formatLabel: "M4A",
      sizeBytes: 4000,
      durationMs: 2500,
      waveformSamples: [0.25, 0.5, 0.75, 1],
    });
    expect(recorder.snapshot()).toMatchObject({ phase: "review", trim: { startMs: 0, endMs: 2500 } });
    await advance(1000);
    expect(calls.filter(([n]) => n === "desktop_voice_record_sample")).toHaveLength(4);
  });

  it("stops by itself at a minute, and drops a recording under a second without a word", async () => {
    const long = rig({
      desktop_voice_record_sample: () => ({ level: 0.5 }),
      desktop_voice_record_stop: () => ({ path: "/v/long.m4a", durationMs: 60400 }),
    });
    await long.recorder.start();
    await long.advance(60100);
    await flush();
    expect(long.recorder.snapshot()).toMatchObject({ phase: "review", voice: { durationMs: 60000 } });
    expect(long.recorder.snapshot().voice!.waveformSamples).toHaveLength(48);
    const short = rig({ desktop_voice_record_stop: () => ({ path: "/v/short.m4a", durationMs: 999 }) });
    await short.recorder.start();
    expect(await short.recorder.stop()).toBeNull();
    expect(short.recorder.snapshot()).toMatchObject({ phase: "idle", voice: null, error: null });
  });

  it("reports a start that failed, and records again", async () => {
    let denied = true;
    const { recorder } = rig({
      desktop_voice_record_start: () => {
        if (denied) throw new Error("Allow Tamsu to use the microphone in system settings.");
        return "/v/b.m4a";
      },
    });
    await recorder.start();
    expect(recorder.snapshot()).toMatchObject({
      phase: "failed",
      error: "Allow Tamsu to use the microphone in system settings.",
    });
    expect(recorderStatus(recorder.snapshot())).toBe("Allow microphone access in Settings");
    denied = false;
    await recorder.start();
    expect(recorder.snapshot().phase).toBe("recording");
  });

  it("applies a trim of more than 50 ms on sending and keeps the recording when trimming or sending fails", async () => {
    let trimFails = true;
    const { recorder, calls } = rig({
      desktop_voice_record_sample: () => ({ level: 0.4 }),
      desktop_voice_record_stop: () => ({ path: "/v/c.m4a", durationMs: 4000 }),
      desktop_voice_trim: () => {
        if (trimFails) throw new Error("Voice-message trimming stopped unexpectedly: no codec");
        return "/v/c-trimmed.m4a";
      },
    });
    await recorder.start();
    await recorder.stop();
    recorder.setTrim({ startMs: 30, endMs: 3960 });
    const sent: string[] = [];
    expect(await recorder.send(async (v) => void sent.push(v.path))).toBe(true);
    expect(sent).toEqual(["/v/c.m4a"]);
    expect(calls.some(([n]) => n === "desktop_voice_trim")).toBe(false);

    await recorder.start();
    await recorder.stop();
    recorder.setTrim({ startMs: 1000, endMs: 3000 });
    expect(await recorder.send(async () => {})).toBe(false);
    expect(recorderStatus(recorder.snapshot())).toBe("Trim failed · recording saved");
    trimFails = false;
    expect(await recorder.send(async () => Promise.reject(new Error("offline")))).toBe(false);
    expect(recorder.snapshot()).toMatchObject({
      phase: "review",
      error: "offline",
      voice: { path: "/v/c-trimmed.m4a", durationMs: 2000 },
      trim: { startMs: 0, endMs: 2000 },
    });
    expect(recorderStatus(recorder.snapshot())).toBe("Send failed · recording saved");
    expect(calls.filter(([n]) => n === "desktop_voice_trim").at(-1)?.[1]).toEqual({
      path: "/v/c.m4a",
      startMs: 1000,
      endMs: 3000,
    });
    expect(await recorder.send(async (v) => void sent.push(v.path))).toBe(true);
    expect(sent.at(-1)).toBe("/v/c-trimmed.m4a");
    expect(calls.filter(([n]) => n === "desktop_voice_trim")).toHaveLength(2);
    expect(recorder.snapshot().phase).toBe("idle");
  });

  it("stops and sends in one press while recording; discarding a running recording cancels it", async () => {
    const { recorder, calls } = rig({ desktop_voice_record_stop: () => ({ path: "/v/d.m4a", durationMs: 1500 }) });
    await recorder.start();
    const sent: number[] = [];
    expect(await recorder.send(async (v) => void sent.push(v.durationMs))).toBe(true);
    expect(sent).toEqual([1500]);
    await recorder.start();
    await recorder.discard();
    expect(calls.at(-1)?.[0]).toBe("desktop_voice_record_cancel");
    expect(recorder.snapshot().phase).toBe("idle");
  });
});

describe("voice recording rules", () => {
  it.each([
    [
      { startMs: 0, endMs: 4000 },
      { startMs: 0, endMs: 4000 },
    ],
    [
      { startMs: 3900, endMs: 4000 },
      { startMs: 3750, endMs: 4000 },
    ],
    [
      { startMs: 1000, endMs: 1100 },
      { startMs: 1000, endMs: 1250 },
    ],
    [
      { startMs: -20, endMs: 9000 },
      { startMs: 0, endMs: 4000 },
    ],
  ])("keeps the trim %o within the recording as %o", (range, kept) => {
    expect(clampTrim(range, 4000)).toEqual(kept);
  });

  it.each([
    [{ startMs: 50, endMs: 3950 }, false],
    [{ startMs: 51, endMs: 4000 }, true],
    [{ startMs: 0, endMs: 3949 }, true],
  ])("applies the trim %o: %s", (range, applied) => {
    expect(needsTrim(range, 4000)).toBe(applied);
  });

  it("compresses the levels to 48 samples of at least 0.08 and cuts them to the kept range", () => {
    expect(compressWaveform([0, 0.5, 2])).toEqual([0.08, 0.5, 1]);
    const many = Array.from({ length: 96 }, (_, i) => (i % 2 ? 0.9 : 0.1));
    expect(compressWaveform(many)).toEqual(Array(48).fill(0.9));
    expect(cutWaveform([0.1, 0.2, 0.3, 0.4], 4000, { startMs: 1000, endMs: 3000 })).toEqual([0.2, 0.3]);
  });

  it.each<[Partial<RecorderState>, string]>([
    [{ phase: "recording" }, "Recording"],
    [{ phase: "review", voice: {} as never }, "Ready to send"],
    [{ phase: "failed", error: "No device" }, "Could not start recording"],
    [
      { phase: "review", voice: {} as never, error: "Unable to trim this voice message." },
      "Trim failed · recording saved",
    ],
  ])("reads the status of %o as %s", (state, text) => {
    expect(
      recorderStatus({ phase: "idle", elapsedMs: 0, levels: [], voice: null, trim: null, error: null, ...state }),
    ).toBe(text);
  });

  it("makes the voice message of a local send, first pending, then with its transcript", () => {
    const pending = pendingVoiceOf(
      {
        id: "voice:/v/e.m4a",
        name: "Voice message.m4a",
        path: "/v/e.m4a",
        mimeType: "audio/mp4",
        formatLabel: "M4A",
        sizeBytes: 5000,
        durationMs: 2000,
        waveformSamples: [0.3],
      },
      () => "u1",
    );
    expect(pending).toEqual({
      mediaId: "pending:u1",
      localPath: "/v/e.m4a",
      mimeType: "audio/mp4",
      durationMs: 2000,
      waveformSamples: [0.3],
      transcript: "",
      transcription: { status: "pending", sourceVersion: "pending:u1", engine: "apple-speech-v1", attempts: 0 },
    });
    expect(withTranscript(pending, "hello there", "en-US")).toEqual({
      ...pending,
      transcript: "hello there",
      transcription: {
        status: "ready",
        sourceVersion: "pending:u1",
        engine: "apple-speech-v1",
        attempts: 1,
        language: "en-US",
      },
    });
  });
});
