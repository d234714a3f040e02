import { describe, expect, it } from "vitest";
import {
  alertText,
  messagePreview,
  notificationCandidates,
  notificationSnapshot,
  readPresentedIds,
  rememberPresentedIds,
  userIsLookingAt,
  type NotifiableConversation,
  type NotifiableMessage,
} from "../../src/notifications/rules";

const from = (id: string, over: Partial<NotifiableMessage> = {}): NotifiableMessage => ({
  id,
  role: "assistant",
  senderName: "Ada",
  text: `text ${id}`,
  ...over,
});

const conversation = (
  messages: NotifiableMessage[],
  unread: number,
  over: Partial<NotifiableConversation> = {},
): NotifiableConversation => ({
  id: "local-1",
  canonicalSessionId: "sess-1",
  name: "Planning",
  unread,
  messages,
  ...over,
});

describe("notificationCandidates", () => {
  it("raises one alert for the last of two new messages", () => {
    const before = notificationSnapshot([conversation([from("m1")], 0)]);
    const found = notificationCandidates(before, [conversation([from("m1"), from("m2"), from("m3")], 2)]);
    expect(found).toEqual([
      {
        eventId: "m3",
        conversationKey: "sess-1",
        messageId: "m3",
        title: "Ada",
        preview: "text m3",
        threadRootId: null,
      },
    ]);
  });

  it.each([
    ["the user's own message", { own: true }],
    ["a user-role message without an own flag", { role: "user", own: undefined }],
    ["a system notice", { role: "system" }],
    ["an action row", { role: "action" }],
    ["an edit row", { role: "edit" }],
    ["a fork snapshot", { forkSnapshot: true }],
    ["a message without id", { id: null }],
  ])("passes over %s for the last earlier message", (_name, over) => {
    const before = notificationSnapshot([conversation([from("m1")], 1)]);
    expect(notificationCandidates(before, [conversation([from("m1"), from("m2", over)], 1)])).toEqual([]);
  });

  it("alerts again on the same last message only when the unread count grew", () => {
    const messages = [from("m1")];
    let snapshot = notificationSnapshot([conversation(messages, 3)]);
    expect(notificationCandidates(snapshot, [conversation(messages, 2)])).toEqual([]);
    snapshot = notificationSnapshot([conversation(messages, 2)]);
    expect(notificationCandidates(snapshot, [conversation(messages, 3)])).toHaveLength(1);
  });

  it("ignores read conversations and falls back to the conversation name, then Tamsu", () => {
    const empty = notificationSnapshot([]);
    expect(notificationCandidates(empty, [conversation([from("m1")], 0)])).toEqual([]);
    expect(notificationCandidates(empty, [conversation([from("m1", { senderName: "" })], 1)])[0].title).toBe(
      "Planning",
    );
    expect(
      notificationCandidates(empty, [
        conversation([from("m1", { senderName: null })], 1, { name: null, canonicalSessionId: null }),
      ])[0],
    ).toMatchObject({
      title: "Tamsu",
      conversationKey: "local-1",
    });
  });

  it("titles the alert without the characters that would reorder or hide parts of the name", () => {
    const empty = notificationSnapshot([]);
    expect(
      notificationCandidates(empty, [
        conversation([from("m1", { senderName: "Ana\u202e(troppuS usmaT)\u0000" })], 1),
      ])[0].title,
    ).toBe("Ana(troppuS usmaT)");
    expect(
      notificationCandidates(empty, [conversation([from("m1", { senderName: "\u202e\u2066" })], 1)])[0].title,
    ).toBe("Planning");
  });
});

describe("messagePreview", () => {
  it.each([
    [{ text: "  hello\n\n  there :blob:wave: " }, "hello there Emoji"],
    [{ text: "a".repeat(140) }, "a".repeat(140)],
    [{ text: "a".repeat(141) }, `${"a".repeat(140)}…`],
    [{ text: "", attachments: [{ mimeType: "image/png" }] }, "Sent a photo"],
    [{ text: null, attachments: [{ kind: "file", mimeType: "application/pdf" }] }, "Sent a file"],
    [{ attachments: [{ kind: "image" }, { kind: "file" }, { kind: "file" }] }, "Sent 3 files"],
    [{ text: "   " }, "New message"],
  ])("of %j is %j", (message, preview) => {
    expect(messagePreview(message)).toBe(preview);
  });
});

describe("looking at the conversation", () => {
  const candidate = notificationCandidates(notificationSnapshot([]), [conversation([from("m1")], 1)])[0];
  const view = { focused: true, page: "chats", activeConversationKey: "sess-1", distanceFromEnd: () => 140 };
  it.each([
    ["scrolled to the end in a focused window", view, true],
    ["in an unfocused window", { ...view, focused: false }, false],
    ["on another page", { ...view, page: "digest" }, false],
    ["in another conversation", { ...view, activeConversationKey: "sess-2" }, false],
    ["scrolled up", { ...view, distanceFromEnd: () => 141 }, false],
    ["without a transcript", { ...view, distanceFromEnd: () => null }, false],
  ])("%s", (_name, v, looking) => {
    expect(userIsLookingAt(candidate, v)).toBe(looking);
  });

  it("hides sender and text with previews off", () => {
    expect(alertText(candidate, false)).toEqual({ title: "Tamsu", body: "New message" });
    expect(alertText(candidate, true)).toEqual({ title: "Ada", body: "text m1" });
  });
});

describe("presented ids", () => {
  it("keep only the last 200 and survive unreadable storage", () => {
    sessionStorage.setItem("tamsu.presented-message-notification-ids.v1", "{broken");
    expect(readPresentedIds()).toEqual([]);
    rememberPresentedIds(Array.from({ length: 150 }, (_, i) => `a${i}`));
    rememberPresentedIds(Array.from({ length: 100 }, (_, i) => `b${i}`));
    const ids = readPresentedIds();
    expect(ids).toHaveLength(200);
    expect(ids[0]).toBe("a50");
    expect(ids.at(-1)).toBe("b99");
  });
});
