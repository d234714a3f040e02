import { afterEach, describe, expect, it, vi } from "vitest";
import { barHeight, timeText, waveformBars } from "../../src/voice/waveform";
import {
  failureNote,
  MAX_ATTEMPTS,
  persistTargetOf,
  SavedMarks,
  saveTranscript,
  shortTranscript,
  TranscriptionRuns,
  transcriptView,
  voiceKeys,
  type VoiceRef,
} from "../../src/voice/transcription";
import { NativePlayback, voiceAudio, type AudioDeps } from "../../src/voice/playback";
import type { desktopCommand } from "../../src/bridge/commands";
import { act, render } from "@testing-library/react";
import { createElement } from "react";
import { VoicePlayer } from "../../src/voice/VoicePlayer";
import { createWindowState } from "../../src/app/windowComposition";
import { WindowContext } from "../../src/window/windowContext";
import { Signal } from "../../src/shared/store";

describe("waveforms and times", () => {
  it.each([
    [[], 4, [0.08, 0.08, 0.08, 0.08]],
    [[0.5], 3, [0.5, 0.5, 0.5]],
    [[2], 2, [1, 1]],
    [[0.01], 2, [0.08, 0.08]],
    [[0.1, 0.9, 0.2, 0.3], 2, [0.9, 0.3]],
    [[0.1, 0.9, 0.2, 0.3, 0.05, 0.06], 3, [0.9, 0.3, 0.08]],
    [[0, 1], 3, [0.08, 0.5, 1]],
    [[0.2, 0.4], 4, [0.2, 0.2667, 0.3333, 0.4]],
  ])("%j in %i bars", (samples, n, expected) => {
    expect(waveformBars(samples, n)).toEqual(expected);
  });

  it("bounds bar heights and writes times", () => {
    expect([barHeight(0.08), barHeight(0.5), barHeight(1.4)]).toEqual([16, 50, 100]);
    expect([timeText(7000), timeText(60000), timeText(59600), timeText(-5), timeText(61499)]).toEqual([
      "0:07",
      "1:00",
      "1:00",
      "0:00",
      "1:01",
    ]);
  });
});

describe("transcript texts", () => {
  const cloud: VoiceRef = { mediaId: "att_v", transcript: "", transcription: null };
  it.each([
    ["Allow Tamsu to use Speech Recognition.", "Allow Speech Recognition in system settings."],
    ["No speech detected", "No speech detected."],
    ["No recognizable speech was found in this recording.", "No speech detected."],
    ["The transcript exceeds the message limit.", "This recording is too long to transcribe."],
    ["Sign in to transcribe this voice message.", "Sign in to transcribe this message."],
    ["boom", "Could not transcribe this recording."],
  ])("the failure %j reads %j", (error, note) => {
    expect(failureNote(error)).toBe(note);
  });

  it("offers nothing in a plain browser and nothing after three attempts", () => {
    expect(transcriptView(cloud, null, true, false)).toMatchObject({
      status: "unavailable",
      note: "Transcription isn’t available on this device.",
      retry: false,
    });
    const tried = {
      ...cloud,
      transcription: {
        status: "failed" as const,
        sourceVersion: "att_v",
        engine: "apple-speech-v1" as const,
        attempts: MAX_ATTEMPTS,
      },
    };
    expect(transcriptView(tried, null, true, true)).toMatchObject({
      status: "unavailable",
      note: "Transcript unavailable. The retry limit was reached.",
      retry: false,
      toggle: "Transcript unavailable",
    });
    expect(transcriptView(tried, null, false, true)).toMatchObject({ status: "idle", toggle: "Transcribe" });
    expect(
      transcriptView({ mediaId: "pending:x", transcript: "", transcription: null }, null, false, true),
    ).toMatchObject({ status: "unavailable", note: "Transcription isn’t available on this device." });
  });

  it("shows a usable saved transcript", () => {
    const ready = {
      mediaId: "att_v",
      transcript: "hello",
      transcription: {
        status: "ready" as const,
        sourceVersion: "att_v",
        engine: "apple-speech-v1" as const,
        attempts: 1,
      },
    };
    expect(transcriptView(ready, null, true, true)).toMatchObject({
      status: "ready",
      transcript: "hello",
      toggle: "Show transcript",
    });
    const stale = { ...ready, transcription: { ...ready.transcription, sourceVersion: "att_old" } };
    expect(transcriptView(stale, null, true, true).status).toBe("idle");
  });

  it("cuts a long transcript to 300 characters", () => {
    const long = `${"word ".repeat(80)}`;
    const short = shortTranscript(long);
    expect(short.cut).toBe(true);
    expect(short.text.endsWith("…")).toBe(true);
    expect(short.text.length).toBe(long.slice(0, 300).trim().length + 1);
    expect(shortTranscript("a\nb\nc\nd\ne").cut).toBe(false);
    expect(shortTranscript("a\nb\nc\nd\ne\nf").cut).toBe(true);
    expect(shortTranscript("x".repeat(320)).cut).toBe(false);
  });
});

describe("transcription runs", () => {
  const deps = (transcribe: (path: string) => Promise<{ transcript: string; locale: string }>) => ({
    audioPath: async (v: VoiceRef) => v.localPath ?? `/cache/${v.mediaId}.m4a`,
    transcribe,
    desktop: () => true,
  });

  it("shares one run between two rows of the same cloud message", async () => {
    const transcribe = vi.fn(async () => ({ transcript: "hi there", locale: "en-US" }));
    const runs = new TranscriptionRuns(deps(transcribe));
    const a = runs.transcribe({ mediaId: "att_1", transcript: "", transcription: null }, null);
    const b = runs.transcribe(
      { mediaId: "att_1", localPath: "/local/a.m4a", transcript: "", transcription: null },
      null,
    );
    expect(await a).toEqual({ status: "ready", transcript: "hi there", language: "en-US" });
    expect(await b).toEqual(await a);
    expect(transcribe).toHaveBeenCalledTimes(1);
    expect(runs.find({ mediaId: null, localPath: "/local/a.m4a", transcript: "", transcription: null })?.key).toBe(
      "media:att_1",
    );
  });

  it("runs transcriptions one after another", async () => {
    const order: string[] = [];
    const runs = new TranscriptionRuns(
      deps(async (path) => {
        order.push(`start ${path}`);
        await new Promise((r) => setTimeout(r, 5));
        order.push(`end ${path}`);
        return { transcript: "x", locale: "en-US" };
      }),
    );
    await Promise.all([
      runs.transcribe({ mediaId: "a", transcript: "", transcription: null }, null),
      runs.transcribe({ mediaId: "b", transcript: "", transcription: null }, null),
    ]);
    expect(order).toEqual(["start /cache/a.m4a", "end /cache/a.m4a", "start /cache/b.m4a", "end /cache/b.m4a"]);
  });

  it.each([
    ["", "failed", "No recognizable speech was found in this recording."],
    ["x".repeat(20001), "failed", "The transcript exceeds the message limit."],
  ])("a transcript of %#", async (transcript, status, error) => {
    const runs = new TranscriptionRuns(deps(async () => ({ transcript, locale: "en-US" })));
    expect(await runs.transcribe({ mediaId: "a", transcript: "", transcription: null }, null)).toEqual({
      status,
      error,
    });
  });

  it("counts permission failures as unavailable without retry, others as failed with retry up to three attempts", async () => {
    let failure = "Allow Tamsu to use Speech Recognition in System Settings.";
    const runs = new TranscriptionRuns(
      deps(async () => {
        throw new Error(failure);
      }),
    );
    const v: VoiceRef = { mediaId: "a", transcript: "", transcription: null };
    expect((await runs.transcribe(v, null)).status).toBe("unavailable");
    expect(transcriptView(v, runs.find(v), false, true)).toMatchObject({
      status: "unavailable",
      retry: false,
      note: "Allow Speech Recognition in system settings.",
    });
    const w: VoiceRef = { mediaId: "b", transcript: "", transcription: null };
    failure = "recogniser crashed";
    await runs.transcribe(w, null);
    expect(transcriptView(w, runs.find(w), false, true)).toMatchObject({
      status: "failed",
      retry: true,
      toggle: "Hide transcript",
    });
    await runs.transcribe(w, null, true);
    await runs.transcribe(w, null, true);
    expect(runs.find(w)?.attempts).toBe(3);
    await runs.transcribe(w, null, true);
    expect(runs.find(w)?.attempts).toBe(3);
    runs.hideReveal(w);
    expect(transcriptView(w, runs.find(w), false, true)).toMatchObject({
      status: "failed",
      retry: false,
      toggle: "Transcription failed",
    });
  });

  it("fails at once without keys", async () => {
    const runs = new TranscriptionRuns(deps(async () => ({ transcript: "x", locale: "en" })));
    expect(await runs.transcribe({ mediaId: "pending:1", transcript: "", transcription: null }, null)).toEqual({
      status: "failed",
      error: "Voice message audio is unavailable.",
    });
    expect(voiceKeys({ mediaId: "pending:1", localPath: "/a", transcript: "", transcription: null })).toEqual([
      "path:/a",
    ]);
  });
});

describe("saving transcripts", () => {
  const target = { conversationId: "c", messageId: "m", messageVersion: 2 };
  const v: VoiceRef = { mediaId: "att_v", transcript: "", transcription: null };

  it("repeats a save once with the newer version after a conflict", async () => {
    const bodies: Array<Record<string, unknown>> = [];
    const marks = new SavedMarks();
    await saveTranscript(target, v, { status: "ready", transcript: "hi", language: "en-US" }, 1, {
      token: async () => "tok",
      update: async (_t, _c, _m, body) => {
        bodies.push(body);
        if (bodies.length === 1) throw Object.assign(new Error("conflict"), { status: 409 });
      },
      reread: async () => ({
        voice: {
          mediaId: "att_v",
          transcript: "",
          transcription: { status: "failed", sourceVersion: "att_v", engine: "apple-speech-v1", attempts: 1 },
        },
        version: 5,
      }),
      marks,
    });
    expect(bodies.map((b) => [b.expected_version, (b.transcription as { attempts: number }).attempts])).toEqual([
      [2, 2],
      [5, 2],
    ]);
    expect(bodies[0]).toMatchObject({
      media_id: "att_v",
      transcript: "hi",
      transcription: { status: "ready", sourceVersion: "att_v", engine: "apple-speech-v1", language: "en-US" },
    });
    expect(marks.has("m")).toBe(true);
  });

  it("does not repeat when the other device already transcribed it, and saves nothing after three attempts", async () => {
    const update = vi.fn(async () => {
      throw Object.assign(new Error("conflict"), { status: 409 });
    });
    const deps = {
      token: async () => "tok",
      update,
      reread: async () => ({
        voice: {
          mediaId: "att_v",
          transcript: "done",
          transcription: {
            status: "ready" as const,
            sourceVersion: "att_v",
            engine: "apple-speech-v1" as const,
            attempts: 1,
          },
        },
        version: 3,
      }),
      marks: new SavedMarks(),
    };
    await saveTranscript(target, v, { status: "failed", error: "x" }, 1, deps);
    expect(update).toHaveBeenCalledTimes(1);
    expect((update.mock.calls[0] as unknown[])[3]).toMatchObject({
      transcript: "",
      transcription: { status: "failed" },
    });
    await saveTranscript(target, v, { status: "failed", error: "x" }, 3, deps);
    expect(update).toHaveBeenCalledTimes(1);
  });
});

describe("native voice playback", () => {
  afterEach(() => vi.useRealTimers());
  const fakeCommand = (log: Array<[string, unknown]>, answers: Record<string, unknown> = {}) =>
    (async (name: string, args: unknown) => {
      log.push([name, args]);
      const a = answers[name];
      if (a instanceof Error) throw a;
      return a ?? { currentMs: 0 };
    }) as unknown as typeof desktopCommand;

  it("advances locally, stops at the duration, and lets only one message play", async () => {
    vi.useFakeTimers();
    let now = 0;
    const log: Array<[string, unknown]> = [];
    const plays = new Signal<[string]>();
    const first = new NativePlayback(
      "p1",
      "/a.m4a",
      1000,
      fakeCommand(log, { desktop_voice_play: { currentMs: 200 } }),
      plays,
      () => now,
    );
    const second = new NativePlayback("p2", "/b.m4a", 5000, fakeCommand(log), plays, () => now);
    await first.play();
    now = 300;
    vi.advanceTimersByTime(50);
    expect(first.getSnapshot()).toMatchObject({ playing: true, positionMs: 500 });
    await second.play();
    expect(first.getSnapshot()).toMatchObject({ playing: false, positionMs: 0 });
    expect(log.map(([n, a]) => `${n} ${(a as { path: string }).path}`)).toEqual([
      "desktop_voice_play /a.m4a",
      "desktop_voice_stop /a.m4a",
      "desktop_voice_play /b.m4a",
    ]);
    now = 5300;
    vi.advanceTimersByTime(50);
    expect(second.getSnapshot()).toMatchObject({ playing: false, positionMs: 0 });
    expect(log.at(-1)).toEqual(["desktop_voice_stop", { path: "/b.m4a" }]);
    first.dispose();
    second.dispose();
  });

  it("keeps the position on pause, seeks by fraction, and stops at 0 with the failure", async () => {
    vi.useFakeTimers();
    let now = 0;
    const log: Array<[string, unknown]> = [];
    const plays = new Signal<[string]>();
    const p = new NativePlayback(
      "p",
      "/a.m4a",
      2000,
      fakeCommand(log, { desktop_voice_pause: { currentMs: 0 }, desktop_voice_seek: { currentMs: 1500 } }),
      plays,
      () => now,
    );
    await p.play();
    now = 400;
    vi.advanceTimersByTime(50);
    await p.pause();
    expect(p.getSnapshot()).toMatchObject({ playing: false, positionMs: 400 });
    await p.seek(0.749);
    expect(log.at(-1)).toEqual(["desktop_voice_seek", { path: "/a.m4a", positionMs: 1498 }]);
    expect(p.getSnapshot().positionMs).toBe(1500);
    const failing = new NativePlayback(
      "q",
      "/b.m4a",
      2000,
      fakeCommand(log, { desktop_voice_play: new Error("Voice playback stopped unexpectedly.") }),
      plays,
      () => now,
    );
    await failing.play();
    expect(failing.getSnapshot()).toEqual({
      playing: false,
      positionMs: 0,
      error: "Voice playback stopped unexpectedly.",
    });
    p.dispose();
    failing.dispose();
  });
});

describe("voice audio", () => {
  const deps = (files: Record<string, number>, token: string | null = "tok"): AudioDeps => ({
    desktop: true,
    readFile: async (path) => {
      if (!(path in files)) throw new Error("No such file");
      return new Uint8Array(files[path]);
    },
    token: async () => token,
    cloudFile: async (_t, id) => `/cache/${id}/Voice message.m4a`,
    cloudBytes: async () => new Uint8Array(10),
    blobUrl: () => "blob:x",
  });

  it("uses a local file of at least 1024 bytes, else the cloud copy", async () => {
    expect(await voiceAudio({ localPath: "/a.m4a" }, deps({ "/a.m4a": 1024 }))).toEqual({
      kind: "path",
      path: "/a.m4a",
    });
    expect(
      await voiceAudio(
        { localPath: "/a.m4a", mediaId: "m" },
        deps({ "/a.m4a": 1023, "/cache/m/Voice message.m4a": 4000 }),
      ),
    ).toEqual({ kind: "path", path: "/cache/m/Voice message.m4a" });
  });

  it.each([
    [{ mediaId: "m" }, { "/cache/m/Voice message.m4a": 800 }, "tok", "Voice message audio is unavailable."],
    [{ mediaId: "m" }, {}, null, "Sign in to play this voice message."],
    [{ localPath: "/gone.m4a", mediaId: "pending:1" }, {}, "tok", "Voice message audio is unavailable."],
  ])("%j fails with its sentence", async (v, files, token, message) => {
    await expect(voiceAudio(v, deps(files, token))).rejects.toThrow(message);
  });
});

describe("the persist target of a row", () => {
  it.each([
    [
      { cloudConversationId: "c1", cloudMessageId: "m1", cloudMessageVersion: 2 },
      { conversationId: "c1", messageId: "m1", messageVersion: 2 },
    ],
    [{ cloudConversationId: "c1", cloudMessageId: "m1" }, null],
    [{ cloudMessageId: "m1", cloudMessageVersion: 1 }, null],
    [{ cloudConversationId: "c1", cloudMessageVersion: 1 }, null],
  ])("%j saves to %j", (row, target) => {
    expect(persistTargetOf(row)).toEqual(target);
  });
});

describe("the voice player", () => {
  it("reads its message again once this window saved the message's transcript", () => {
    const request = vi.fn(async () => {});
    const windowState = createWindowState();
    windowState.chatSync.publishSession({ controller: { request } } as never);
    try {
      const voice = { mediaId: "att_v", durationMs: 2000, waveformSamples: [], transcript: "", transcription: null };
      render(
        createElement(
          WindowContext.Provider,
          { value: windowState },
          createElement(VoicePlayer, {
            voice: voice as never,
            target: { conversationId: "c", messageId: "m-saved", messageVersion: 1 },
          }),
        ),
      );
      act(() => windowState.voice.saved.add("m-other"));
      expect(request).not.toHaveBeenCalled();
      act(() => windowState.voice.saved.add("m-saved"));
      expect(request).toHaveBeenCalledWith("diff");
    } finally {
      windowState.chatSync.publishSession(null);
    }
  });
});
