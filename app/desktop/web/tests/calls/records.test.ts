import { describe, expect, it } from "vitest";
import {
  acceptThumbnail,
  allowedMediaUrl,
  CallBook,
  callNotice,
  handoffCall,
  incomingCall,
  mergeCall,
  parseCallRecord,
  permissionText,
  phaseStatus,
  signallingText,
  callEntryText,
  withoutEndedCallStarts,
} from "../../src/calls/records";
import { readCallEntry } from "../../src/transcript/callEntries";

const wire = (patch: Record<string, unknown> = {}) => ({
  id: "call_1",
  revision: 1,
  conversation_id: "conv_1",
  kind: "voice",
  state: "ringing",
  created_by_account_id: "acct_a",
  created_at: "2026-12-16T10:00:00Z",
  participants: [
    { account_id: "acct_a", display_name: "Ann", state: "joined" },
    { account_id: "acct_b", display_name: "Bob" },
    { display_name: "nobody" },
  ],
  ...patch,
});

describe("call records", () => {
  it("parses the snake_case record, dropping participants without account and defaulting their state", () => {
    const call = parseCallRecord(wire());
    expect(call.participants.map((p) => [p.accountId, p.state])).toEqual([
      ["acct_a", "joined"],
      ["acct_b", "invited"],
    ]);
    expect(parseCallRecord(wire({ ended_at: "2026-12-16T10:05:00Z", state: "active" })).state).toBe("ended");
    expect(parseCallRecord(wire({ revision: -3 })).revision).toBe(0);
  });

  it.each([
    [{ id: "" }, "Calling returned an invalid call id."],
    [{ conversation_id: null }, "Calling returned an invalid conversation id."],
    [{ created_by_account_id: 5 }, "Calling returned an invalid caller id."],
    [{ created_at: undefined }, "Calling returned an invalid creation time."],
    [{ kind: "fax" }, "Calling returned an invalid kind."],
  ])("refuses %o", (patch, message) => {
    expect(() => parseCallRecord(wire(patch))).toThrow(message);
  });

  it.each([
    ["an ended old version stays", { state: "ended", revision: 1 }, { state: "active", revision: 9 }, "old"],
    ["an ended new version wins", { state: "active", revision: 9 }, { state: "ended", revision: 1 }, "new"],
    ["an equal revision wins", { state: "ringing", revision: 3 }, { state: "active", revision: 3 }, "new"],
    ["an older revision loses", { state: "active", revision: 4 }, { state: "ringing", revision: 3 }, "old"],
  ])("merges: %s", (_name, a, b, winner) => {
    const old = { ...parseCallRecord(wire()), ...a } as ReturnType<typeof parseCallRecord>;
    const next = { ...parseCallRecord(wire()), ...b } as ReturnType<typeof parseCallRecord>;
    expect(mergeCall(old, next)).toBe(winner === "old" ? old : next);
  });

  it("keeps a call that ended out of the book when an older ringing version arrives", () => {
    const book = new CallBook();
    book.apply(parseCallRecord(wire({ revision: 2 })), "s1");
    book.apply(parseCallRecord(wire({ revision: 3, state: "ended", ended_at: "x" })), null);
    book.apply(parseCallRecord(wire({ revision: 2 })), "s1");
    expect(book.calls.size).toBe(0);
    book.reconcile(
      [
        { call: parseCallRecord(wire()), sessionId: "s1" },
        { call: parseCallRecord(wire({ id: "call_2" })), sessionId: "unknown" },
      ],
      new Set(["s1"]),
    );
    expect(book.calls.size).toBe(0);
  });

  it("puts a live call without a session under the current call's session", () => {
    const book = new CallBook();
    const call = parseCallRecord(wire());
    book.apply(call, null, { call, sessionId: "s9" });
    expect([...book.calls.keys()]).toEqual(["s9"]);
  });

  it("finds the incoming and the hand-off call", () => {
    const ringing = parseCallRecord(wire());
    const meeting = parseCallRecord(wire({ id: "m", kind: "meeting" }));
    const entries: Array<[string, typeof ringing]> = [
      ["s0", meeting],
      ["s1", ringing],
    ];
    expect(incomingCall(entries, "acct_b", null)?.sessionId).toBe("s1");
    expect(incomingCall(entries, "acct_b", "call_1")).toBeNull();
    expect(incomingCall(entries, "acct_a", null)).toBeNull();
    expect(handoffCall(entries, "acct_a", null)?.sessionId).toBe("s0");
  });
});

describe("call texts", () => {
  it.each([
    [
      { name: "NotAllowedError" },
      "Allow Tamsu to use your microphone and camera in the system settings, then try again.",
    ],
    [{ name: "DevicesNotFoundError" }, "Tamsu could not find the microphone or camera needed for this call."],
    [{ name: "Other", message: "boom" }, "boom"],
    [null, "Tamsu could not access your microphone or camera."],
  ])("permission text of %o", (error, text) => {
    expect(permissionText(error)).toBe(text);
  });

  it.each([
    ["WebSocket", "Call signaling failed. Check the server connection and try again."],
    ["Timeout", "Call media could not establish an ICE or TURN connection."],
    ["Cancelled", "Call signaling or media transport failed. Check your connection and try again."],
  ])("signalling text of %s", (reason, text) => expect(signallingText(reason)).toBe(text));

  it("shows a denied camera as unavailable devices", () => {
    expect(callNotice(permissionText({ name: "NotAllowedError" }), "failed")).toEqual({
      title: "Microphone or camera unavailable",
      text: "Allow Tamsu access in the system settings, then try again.",
    });
    expect(callNotice("Camera publication failed. Check camera access and try again.", "connected").title).toBe(
      "Call media unavailable",
    );
    expect(callNotice("whatever", "failed").title).toBe("Connection lost");
    expect(callNotice("whatever", "connected").title).toBe("Call needs attention");
  });

  it("adds the duration to the connected status", () => {
    expect(phaseStatus("ringing", null, 0)).toBe("Ringing…");
    expect(phaseStatus("connected", 1000, 66000)).toBe("Connected · 1:05");
    expect(phaseStatus("idle", null, 0)).toBe("Starting call…");
  });

  it.each([
    ["call.started.c1", null, "Voice call", true, { event: "started", kind: "voice", outcome: "ringing" }],
    [
      "call.ended.c1",
      { callActivity: { schema: 1, kind: "video", durationSeconds: 75.6, answeredAtMs: 5 } },
      "",
      true,
      { kind: "video", durationSeconds: 75, outcome: "completed" },
    ],
    ["call.ended.c1", { callActivity: { schema: 1, kind: "voice" } }, "", true, { outcome: "canceled" }],
    [
      "call.ended.c1",
      { callActivity: { schema: 1 } },
      "Video chat ended",
      false,
      { kind: "meeting", outcome: "missed", direction: "incoming" },
    ],
    [
      "call.ended.c1",
      null,
      "Video call ended · duration 1:02:03",
      false,
      { kind: "video", durationSeconds: 3723, outcome: "completed" },
    ],
    ["call.ended.c1", null, "Call ended", false, { outcome: "ended", durationSeconds: null }],
  ])("reads the entry %s %o %s", (kind, content, text, mine, expected) => {
    expect(readCallEntry(kind, content, text, mine)).toMatchObject(expected);
  });

  it.each([
    ["call.started.c1", null, "Video call", "Video call started"],
    ["call.ended.c1", { callActivity: { schema: 1, kind: "voice", durationSeconds: 65 } }, "", "Voice call · 1:05"],
    ["call.ended.c1", { callActivity: { schema: 1, kind: "meeting" } }, "", "Canceled video chat"],
    ["call.ended.c1", null, "Call ended", "Voice call ended"],
  ])("shows %s %o as %s", (kind, content, text, shown) => {
    expect(callEntryText(readCallEntry(kind, content, text, true)!)).toBe(shown);
  });

  it("hides the start entry of a call that also has an end entry", () => {
    const rows = [
      { id: "a", messageKind: "call.started.c1", text: "Voice call" },
      { id: "b", messageKind: "call.started.c2", text: "Voice call" },
      { id: "c", messageKind: "text", text: "hi" },
      { id: "d", messageKind: "call.ended.c1", text: "Call ended" },
    ];
    expect(withoutEndedCallStarts(rows).map((r) => r.id)).toEqual(["b", "c", "d"]);
    const plain = [rows[1], rows[2]];
    expect(withoutEndedCallStarts(plain)).toBe(plain);
  });

  it("is no call entry for other kinds", () => {
    expect(readCallEntry("message", null, "", false)).toBeNull();
  });
});

describe("window and media guards", () => {
  it.each([
    ["data:image/jpeg;base64,AAAA", true],
    ["data:image/png;base64,AAAA", false],
    [`data:image/jpeg;base64,${"A".repeat(199977)}`, false],
    [`data:image/jpeg;base64,${"A".repeat(199976)}`, true],
    [42, false],
  ])("thumbnail %#", (value, accepted) => {
    expect(acceptThumbnail(value) !== null).toBe(accepted);
  });

  it.each([
    ["wss://media.example.com/rtc", true],
    ["ws://127.0.0.1:7880", true],
    ["ws://media.example.com", false],
    ["https://media.example.com", false],
    ["garbage", false],
  ])("media url %s", (url, ok) => {
    expect(allowedMediaUrl(url)).toBe(ok);
  });
});
