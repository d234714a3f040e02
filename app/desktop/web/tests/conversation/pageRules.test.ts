import { describe, expect, it } from "vitest";
import { meterFigures, shortNumber } from "../../src/conversation/contextMeter";
import {
  RowAppearances,
  slideMs,
  slidesIn,
  dedupePlanCards,
  estimateRowHeight,
  goToLatestLabel,
  liveStatusLine,
  separatorIndexes,
  separatorLabel,
  shouldFollow,
  TurnRowKeys,
  withoutQueuedRows,
} from "../../src/conversation/transcriptLayout";
import type { TranscriptRow, TurnView } from "../../src/transcript/types";

function row(id: string, at: number, extra: Partial<TranscriptRow> = {}): TranscriptRow {
  return { id, role: "user", sender: "Me", text: "x", time: "", timestampMs: at, ...extra };
}

describe("context meter", () => {
  it.each([
    [
      {
        contextWindow: 128000,
        usedTokens: 116480,
        usedPercent: null,
        autoCompaction: true,
        compactionThresholdPercent: 90,
      },
      "91%",
      "9%",
      "116k / 128k tokens used",
      "threshold",
      "Send your next message to compress this conversation first.",
    ],
    [
      {
        contextWindow: 128000,
        usedTokens: 105000,
        usedPercent: null,
        autoCompaction: true,
        compactionThresholdPercent: 90,
      },
      "82%",
      "18%",
      "105k / 128k tokens used",
      "near",
      "Near the compression threshold. Tamsu will compress before a future response.",
    ],
    [
      { contextWindow: 0, usedTokens: null, usedPercent: 50, autoCompaction: true },
      "50%",
      "50%",
      "— / 0 tokens used",
      "normal",
      "Plenty of context remains.",
    ],
    [
      { contextWindow: 1000, usedTokens: null, usedPercent: null, autoCompaction: false },
      "—",
      "—",
      "— / 1.0k tokens used",
      "unknown",
      "Automatic compaction is off",
    ],
  ])("%j", (status, used, left, tokens, level, notice) => {
    const figures = meterFigures(status);
    expect([figures.usedLabel, figures.leftLabel, figures.tokensLabel, figures.level, figures.notice]).toEqual([
      used,
      left,
      tokens,
      level,
      notice,
    ]);
  });

  it.each([
    [999, "999"],
    [1234, "1.2k"],
    [9999, "10.0k"],
    [116480, "116k"],
    [1_250_000, "1.3M"],
    [12_400_000, "12M"],
  ])("%i reads %s", (value, text) => {
    expect(shortNumber(value)).toBe(text);
  });
});

describe("transcript layout", () => {
  const day = new Date(2026, 11, 16, 10, 0).getTime();
  it.each([
    [29, [0]],
    [31, [0, 1]],
  ])("messages %i minutes apart get separators at %j", (minutes, expected) => {
    expect([...separatorIndexes([row("a", day), row("b", day + minutes * 60_000)])]).toEqual(expected);
  });

  it("a new day starts a separator; action rows and earlier times do not anchor", () => {
    const next = new Date(2026, 11, 17, 0, 5).getTime();
    expect([
      ...separatorIndexes([
        row("a", day),
        row("act", day + 3_600_000, { role: "action" }),
        row("early", day - 1),
        row("b", next),
      ]),
    ]).toEqual([0, 3]);
  });

  it("a day that turns within half an hour starts a separator", () => {
    const late = new Date(2026, 11, 16, 23, 50).getTime();
    const rows = [
      row("late", late),
      row("after", late + 15 * 60_000),
      row("then", late + 30 * 60_000 - 1),
      row("back", late + 40 * 60_000),
    ];
    expect([...separatorIndexes(rows)]).toEqual([0, 1]);
    expect([...separatorIndexes([row("a", late - 20 * 60_000), row("b", late)])]).toEqual([0]);
  });

  it("labels a separator by how long ago its day was, in the locale asked for", () => {
    const now = new Date(2026, 11, 16, 18, 0).getTime();
    const at = (month: number, date: number, year = 2026) => new Date(year, month, date, 9, 5).getTime();
    const labels = (locale: string) =>
      [at(11, 16), at(11, 15), at(11, 12), at(10, 2), at(0, 3, 2025)].map((ms) => separatorLabel(ms, now, locale));
    expect(labels("en-US")).toEqual(["09:05", "Yesterday 09:05", "Saturday 09:05", "Nov 2 09:05", "Jan 3, 2025 09:05"]);
    expect(labels("de-DE")).toEqual(["09:05", "Gestern 09:05", "Samstag 09:05", "2. Nov. 09:05", "3. Jan. 2025 09:05"]);
    expect(labels("en-US")[1]).toBe("Yesterday 09:05");
  });

  it("a plan card posted three times shows once, on its last row, at the newest revision", () => {
    const card = (revision: number) => ({
      eventId: "e",
      revision,
      title: "T",
      state: "polling" as const,
      options: [{ id: "o", label: "x", votes: [] }],
      participants: [],
      managerIds: [],
    });
    const shown = dedupePlanCards([
      row("1", day, { text: "", planCard: card(3) }),
      row("2", day + 1, { text: "with text", planCard: card(1) }),
      row("3", day + 2, { text: "", planCard: card(2) }),
    ]);
    expect(shown.map((item) => [item.id, item.planCard?.revision ?? null])).toEqual([
      ["2", null],
      ["3", 3],
    ]);
  });

  it("rows that stand for queued messages leave the list", () => {
    const rows = [
      row("a", 1),
      row("b", 2, { replyAliasIds: ["queued-local-chat:s:1"] }),
      row("c", 3, { turn: { status: "queued", completed: false } as TurnView }),
    ];
    expect(withoutQueuedRows(rows, new Set(["queued-local-chat:s:1"])).map((item) => item.id)).toEqual(["a"]);
  });

  it.each([
    [true, true, 500, 500, true],
    [true, false, 500, 500, false],
    [true, false, 200, 300, false],
    [true, false, 100, 300, true],
    [true, false, 300, 200, true],
    [false, true, 0, 0, false],
  ])("following %s own %s before %i now %i → %s", (following, own, before, now, expected) => {
    expect(shouldFollow(following, own, before, now)).toBe(expected);
  });

  const image = (name: string, size?: [number, number]) => ({
    kind: "image",
    name,
    mimeType: "image/png",
    ...(size ? { widthPixels: size[0], heightPixels: size[1] } : {}),
  });
  it.each([
    ["three lines of text under a separator", { text: "x".repeat(130) }, true, 52 + 3 * 24 + 32],
    [
      "an image of unknown size and a file",
      { text: "", attachments: [image("a.png"), { kind: "file", name: "b.pdf" }] },
      false,
      28 + 64 + 6 + 29,
    ],
    ["one 800×600 image in its 320 px box", { text: "", attachments: [image("a.png", [800, 600])] }, false, 28 + 320],
    [
      "three images, stacked",
      { text: "", attachments: [image("a.png", [800, 600]), image("b.png"), image("c.png")] },
      false,
      28 + 213,
    ],
    [
      "two files",
      {
        text: "",
        attachments: [
          { kind: "file", name: "a.pdf" },
          { kind: "file", name: "b.zip" },
        ],
      },
      false,
      28 + 29 + 6 + 29,
    ],
    [
      "a voice message",
      { text: "", voiceMessage: { mediaId: "v", mimeType: "audio/mp4", durationMs: 1000 } },
      false,
      28 + 32,
    ],
  ])("estimates %s before measuring", (_, extra, separator, height) => {
    expect(estimateRowHeight(row("a", 1, extra as Partial<TranscriptRow>), separator)).toBe(height);
  });

  it.each([
    [{ status: "writing" }, null, "Replying…"],
    [{ status: "running", message: "Working…" }, "Operator", "Coordination…"],
    [{ status: "running", message: "Reading notes" }, null, "Reading notes"],
    [{ status: "starting" }, null, "Starting…"],
    [{ status: "running" }, null, "Thinking…"],
    [
      { status: "running", pendingCollaborationAgentRequest: { conversationId: "c", requestId: "r" } },
      null,
      "Waiting for agent response",
    ],
  ])("%j → %s", (extra, layer, line) => {
    const turn = {
      id: "t",
      sessionId: "s",
      prompt: "",
      message: "",
      assistantText: "",
      thinkingText: "",
      tools: [],
      completed: false,
      succeeded: false,
      ...extra,
    } as TurnView;
    expect(liveStatusLine(turn, layer)).toBe(line);
  });

  it("labels the go-to-latest button", () => {
    expect(goToLatestLabel(0)).toBe("Go to latest message");
    expect(goToLatestLabel(1)).toBe("Go to latest message, 1 new message");
    expect(goToLatestLabel(3)).toBe("Go to latest message, 3 new messages");
  });
});

describe("new last rows sliding in", () => {
  it("slides a live turn, a pin activity or an own message being sent, each id once among the last 512", () => {
    const row = (id: string, extra: Partial<TranscriptRow> = {}): TranscriptRow => ({
      id,
      role: "user",
      sender: "Me",
      text: "",
      time: "",
      ...extra,
    });
    expect(slidesIn(row("t1", { role: "owned-agent" }), "t1")).toBe(true);
    expect(slidesIn(row("pin-activity:e1"), null)).toBe(true);
    expect(slidesIn(row("local-pin:x"), null)).toBe(true);
    expect(slidesIn(row("m1", { isOwnMessage: true, statusChips: ["sending"] }), null)).toBe(true);
    expect(slidesIn(row("m2", { isOwnMessage: true, statusChips: ["delivered"] }), null)).toBe(false);
    expect(slidesIn(row("m3", { role: "person", statusChips: ["sending"] }), "t1")).toBe(false);

    const seen = new RowAppearances(3);
    seen.know("old");
    expect([seen.take("old"), seen.take("a"), seen.take("a")]).toEqual([false, true, false]);
    seen.take("b");
    seen.take("c");
    // "old" was the oldest of four: forgotten, it may move again.
    expect(seen.take("old")).toBe(true);
  });

  it.each([
    ["", false, 220],
    ["180ms", false, 180],
    ["0.5s", false, 280],
    ["400ms", false, 280],
    ["fast", false, 220],
    ["180ms", true, 100],
  ])("a motion base of %j (reduced motion %s) lasts %i ms", (base, reduced, ms) => {
    expect(slideMs(base, reduced)).toBe(ms);
  });
});

describe("the list keys of a turn's rows", () => {
  const turn = (extra: Partial<TurnView>): TurnView => ({
    id: "turn-1",
    sessionId: "s1",
    prompt: "",
    status: "succeeded",
    message: "",
    assistantText: "",
    thinkingText: "",
    tools: [],
    completed: true,
    succeeded: true,
    transcriptEntryId: "e2",
    ...extra,
  });
  const agent = (id?: string): TranscriptRow => ({ id, role: "owned-agent", sender: "Tamsu", text: "", time: "" });
  it.each([
    ["the stored entry of the finished turn takes the turn's key", turn({}), ["desktop-entry:s1:e2"], ["turn-1"]],
    ["the same entry of another session keeps its own", turn({}), ["desktop-entry:s2:e2"], ["desktop-entry:s2:e2"]],
    [
      "a row that has the turn's id keeps it, the stored entry its own",
      turn({}),
      ["desktop-entry:s1:e2", "turn-1"],
      ["desktop-entry:s1:e2", "turn-1"],
    ],
    [
      "a turn still working names no stored entry",
      turn({ completed: false }),
      ["desktop-entry:s1:e2"],
      ["desktop-entry:s1:e2"],
    ],
    [
      "a finished turn without its entry names none",
      turn({ transcriptEntryId: null }),
      ["desktop-entry:s1:e2"],
      ["desktop-entry:s1:e2"],
    ],
    ["rows without an id are keyed by their place", null, [undefined, "m1"], ["row-0", "m1"]],
  ] as const)("%s", (_name, shown, ids, keys) => {
    const known = new TurnRowKeys();
    known.note(shown);
    expect(known.keysOf(ids.map(agent))).toEqual(keys);
  });

  // A message being sent, then delivered under the cloud's id: each step's rows and the keys they are drawn with.
  const own = (id: string, client: string | undefined, chip: string): TranscriptRow => ({
    id,
    clientMessageId: client,
    role: "user",
    sender: "Me",
    isOwnMessage: true,
    statusChips: [chip],
    text: "hi",
    time: "",
  });
  it.each([
    [
      "the delivered row takes the key of the row being sent",
      [[own("local:c1", "c1", "sending")], [own("m1", "c1", "delivered")]],
      ["local:c1"],
    ],
    [
      "while both are shown each keeps its own",
      [[own("local:c1", "c1", "sending")], [own("local:c1", "c1", "sending"), own("m1", "c1", "delivered")]],
      ["local:c1", "m1"],
    ],
    [
      "a row never seen being sent keeps its own",
      [[own("m0", "c0", "delivered")], [own("m1", "c0", "delivered")]],
      ["m1"],
    ],
    [
      "a failed send keeps the key it was sent with",
      [[own("local:c1", "c1", "sending")], [own("local:c1", "c1", "failed")], [own("m1", "c1", "delivered")]],
      ["local:c1"],
    ],
    [
      "only one row takes a kept key",
      [[own("local:c1", "c1", "sending")], [own("m1", "c1", "delivered"), own("m2", "c1", "delivered")]],
      ["local:c1", "m2"],
    ],
  ] as const)("a sent message: %s", (_name, steps, keys) => {
    const known = new TurnRowKeys();
    let last: string[] = [];
    for (const rows of steps) last = known.keysOf(rows);
    expect(last).toEqual(keys);
  });

  it("a turn noted once keeps its key after it is no longer shown", () => {
    const known = new TurnRowKeys();
    known.note(turn({}));
    known.note(null);
    expect(known.keysOf([agent("m1"), agent("desktop-entry:s1:e2")])).toEqual(["m1", "turn-1"]);
  });
});
