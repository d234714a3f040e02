import { describe, expect, it } from "vitest";
import { MessageNotifier, type NotifierPorts } from "../../src/notifications/messageNotifier";
import type { NotifiableConversation } from "../../src/notifications/rules";

function ports(over: Partial<ReturnType<NotifierPorts["preferences"]>> = {}) {
  let now = 10000;
  const log: string[] = [];
  const p: NotifierPorts & { log: string[]; advance(ms: number): void } = {
    log,
    advance: (ms) => (now += ms),
    inShell: true,
    preferences: () => ({ messages: true, sound: true, previews: true, badge: true, dockBounce: true, ...over }),
    setBadge: (count) => log.push(`badge ${count}`),
    requestAttention: () => log.push("attention"),
    show: (r) => log.push(`show ${r.title}: ${r.body} ${r.sessionId}/${r.messageId} sound=${r.sound}`),
    now: () => now,
  };
  return p;
}

const convo = (ids: string[], unread: number): NotifiableConversation => ({
  id: "c1",
  canonicalSessionId: "s1",
  name: "Planning",
  unread,
  messages: ids.map((id) => ({ id, role: "assistant", senderName: "Ada", text: `hi ${id}` })),
});
const away = { focused: false, page: "chats", activeConversationKey: "s1", distanceFromEnd: () => 0 };
const reading = { ...away, focused: true };

describe("MessageNotifier", () => {
  it("stores the first snapshot, alerts a new message in the background once and bounces at most every 2 s", () => {
    const p = ports();
    const notifier = new MessageNotifier(p);
    notifier.update([convo(["m1"], 1)], true, away);
    expect(p.log).toEqual([]);
    notifier.update([convo(["m1", "m2"], 2)], true, away);
    notifier.update([convo(["m1", "m2"], 2)], true, away);
    p.advance(1000);
    notifier.update([convo(["m1", "m2", "m3"], 3)], true, away);
    expect(p.log).toEqual(["attention", "show Ada: hi m2 s1/m2 sound=true", "show Ada: hi m3 s1/m3 sound=true"]);
  });

  it("raises nothing for the conversation being read at its end, nor before the first sync", () => {
    const p = ports();
    const notifier = new MessageNotifier(p);
    notifier.update([convo(["m1"], 1)], false, away);
    notifier.update([convo(["m1", "m2"], 2)], false, away);
    notifier.update([convo(["m1", "m2", "m3"], 3)], true, reading);
    expect(p.log).toEqual([]);
  });

  it("hides sender and text with previews off and follows the badge preference", () => {
    const p = ports({ previews: false, dockBounce: false, sound: false });
    const notifier = new MessageNotifier(p);
    notifier.update([convo(["m1"], 1)], true, away);
    notifier.update([convo(["m1", "m2"], 2)], true, away);
    notifier.badge(2);
    notifier.badge(2);
    notifier.badge(0);
    expect(p.log).toEqual(["show Tamsu: New message s1/m2 sound=false", "badge 2", "badge null"]);
    const off = ports({ badge: false });
    new MessageNotifier(off).badge(5);
    expect(off.log).toEqual(["badge null"]);
  });
});
