import { afterEach, describe, expect, it, vi } from "vitest";
import { LiveTurnBuffer, mergeRuntimeWithCanonical, runtimeRows } from "../../src/transcript/runtimeRows";
import type { Json } from "../../src/transcript/canonical";
import type { TranscriptRow, TurnView } from "../../src/transcript/types";

function turn(extra: Partial<TurnView> = {}): TurnView {
  return {
    id: "t",
    sessionId: "s",
    prompt: "",
    status: "streaming",
    message: "",
    assistantText: "",
    thinkingText: "",
    tools: [],
    completed: false,
    succeeded: false,
    ...extra,
  };
}

describe("runtime rows", () => {
  it("turns entries into rows, drops empty answers and keeps only the last model change", () => {
    const rows = runtimeRows(
      "s",
      [
        { role: "user", text: "hi", timeLabel: "10:00", timestampMs: 1, entryId: "e1" },
        { role: "assistant", text: "", timestampMs: 2 },
        { role: "assistant", text: "", failed: true, detail: "boom", timestampMs: 3 },
        { role: "system", text: "Switched model to a", timestampMs: 4 },
        { role: "system", text: "x", detail: "Thinking updated", timestampMs: 5 },
        { role: "assistant", text: "hello", timestampMs: 6, tools: [{ id: "t1", name: "bash" }] },
      ],
      "Tamsu",
    );
    expect(rows.map((row) => [row.id, row.role])).toEqual([
      ["desktop-entry:s:e1", "user"],
      ["desktop-message:s:3:2:assistant", "owned-agent"],
      ["desktop-message:s:5:4:system", "system"],
      ["desktop-message:s:6:5:assistant", "owned-agent"],
    ]);
    expect(rows[1].turn).toMatchObject({ status: "failed", error: "boom", message: "boom" });
    expect(rows[3].turn?.tools[0]).toMatchObject({ status: "done", arguments: "" });
  });

  it("keeps the files of a user entry on its row", () => {
    const files: Json[] = [
      { kind: "image", name: "dot.png", mimeType: "image/png", localPath: "/home/ada/dot.png", sizeBytes: 75 },
      { kind: "file", name: "notes.txt", formatLabel: "TXT", localPath: "/home/ada/notes.txt" },
      { kind: "folder", name: "dropped" },
    ];
    const [row] = runtimeRows(
      "s",
      [{ role: "user", text: "look", timestampMs: 1, entryId: "e1", attachments: files }],
      "Tamsu",
    );
    expect(row.attachments).toEqual([
      expect.objectContaining({ kind: "image", name: "dot.png", localPath: "/home/ada/dot.png", sizeBytes: 75 }),
      expect.objectContaining({
        kind: "file",
        name: "notes.txt",
        formatLabel: "TXT",
        localPath: "/home/ada/notes.txt",
      }),
    ]);
  });

  it("merges canonical rows into the runtime transcript by id or content and slots the rest", () => {
    const runtime: TranscriptRow[] = [
      { id: "r1", role: "user", sender: "Me", text: "Hello  World", time: "10:00" },
      {
        id: "r2",
        role: "owned-agent",
        sender: "Tamsu",
        text: "",
        time: "10:01",
        turn: turn({ assistantText: "Hi", completed: true }),
      },
    ];
    const canonical: TranscriptRow[] = [
      { id: "c0", role: "person", sender: "Bob", text: "earlier", time: "09:00" },
      {
        id: "c1",
        role: "user",
        sender: "Me",
        text: "hello world",
        time: "10:00",
        statusChips: ["read"],
        clientMessageId: "cm",
      },
      {
        id: "c2",
        role: "owned-agent",
        sender: "Tamsu",
        text: "",
        time: "10:05",
        turn: turn({ assistantText: "hi", completed: true }),
      },
      { id: "c3", role: "person", sender: "Bob", text: "later", time: "10:09" },
    ];
    const merged = mergeRuntimeWithCanonical(runtime, canonical);
    expect(merged.map((row) => row.id)).toEqual(["c0", "r1", "r2", "c3"]);
    expect(merged[1]).toMatchObject({
      statusChips: ["read"],
      clientMessageId: "cm",
      replyAliasIds: ["c1"],
      text: "Hello  World",
    });
    expect(merged[2].replyAliasIds).toEqual(["c2"]);
  });

  it("shows a voice message the agent read as its transcript as the recording the user sent", () => {
    const voice = {
      mediaId: "pending:1",
      localPath: "/tmp/v.m4a",
      mimeType: "audio/mp4",
      durationMs: 1500,
      waveformSamples: [0.5],
      transcript: "hello",
      transcription: null,
    };
    const runtime = runtimeRows(
      "s",
      [{ role: "user", text: "[Voice transcript; …]\nhello", timeLabel: "10:00", timestampMs: 1, entryId: "msg:ui:1" }],
      "Tamsu",
    );
    const canonical: TranscriptRow[] = [
      {
        id: "msg:ui:1",
        entryId: "msg:ui:1",
        role: "user",
        sender: "Me",
        text: "Voice message",
        time: "10:00",
        messageKind: "voice",
        voiceMessage: voice,
      },
    ];
    const [row] = mergeRuntimeWithCanonical(runtime, canonical);
    expect(row).toMatchObject({
      id: "desktop-entry:s:msg:ui:1",
      text: "Voice message",
      messageKind: "voice",
      voiceMessage: voice,
    });
  });
});

describe("live turn buffer", () => {
  afterEach(() => vi.useRealTimers());

  it("applies the first and the final snapshot at once, merges those between into one update per 96 ms", () => {
    vi.useFakeTimers();
    const applied: TurnView[] = [];
    const buffer = new LiveTurnBuffer((value) => applied.push(value));
    buffer.push(turn({ assistantText: "a" }));
    expect(applied).toHaveLength(1);
    buffer.push(turn({ assistantText: "ab", tools: [{ id: "x", name: "bash", status: "running", arguments: "{}" }] }));
    buffer.push(turn({ assistantText: "abc" }));
    expect(applied).toHaveLength(1);
    vi.advanceTimersByTime(96);
    expect(applied).toHaveLength(2);
    expect(applied[1].assistantText).toBe("abc");
    expect(applied[1].tools.map((tool) => tool.id)).toEqual(["x"]);
    buffer.push(turn({ assistantText: "abc", tools: [{ id: "x", name: "bash", status: "running", arguments: "{}" }] }));
    vi.advanceTimersByTime(96);
    expect(applied).toHaveLength(2);
    buffer.push(turn({ assistantText: "abcd", completed: true, status: "complete" }));
    expect(applied).toHaveLength(3);
    expect(applied[2]).toMatchObject({ completed: true, assistantText: "abcd" });
  });

  it("applies a snapshot at once after a quiet 96 ms, and never two of a running turn within 96 ms", () => {
    vi.useFakeTimers();
    const applied: Array<[number, string]> = [];
    const buffer = new LiveTurnBuffer((value) => applied.push([Date.now(), value.assistantText]));
    const start = Date.now();
    const at = (ms: number, text: string) => {
      vi.advanceTimersByTime(start + ms - Date.now());
      buffer.push(turn({ assistantText: text }));
    };
    at(0, "");
    at(150, "a"); // quiet since the first: at once
    at(160, "ab"); // waits for 150 + 96
    at(200, "abc");
    at(400, "abcd"); // quiet since 246: at once
    at(500, "abcd"); // the same as shown: applies nothing, so the next is not held
    at(501, "abcde");
    vi.advanceTimersByTime(1000);
    expect(applied.map(([time, text]) => [time - start, text])).toEqual([
      [0, ""],
      [150, "a"],
      [246, "abc"],
      [400, "abcd"],
      [501, "abcde"],
    ]);
    buffer.dispose();
  });
});
