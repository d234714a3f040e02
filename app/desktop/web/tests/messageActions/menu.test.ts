import { describe, expect, it } from "vitest";
import {
  askAgentPrompt,
  askAgentReference,
  clampDiscussionWidth,
  localForwardRequests,
  menuItems,
  missingAttachmentText,
  type MenuMessage,
} from "../../src/messageActions/menu";
import { buildParticles, cellSize, particleAt, seededRandom } from "../../src/messageActions/dissolve";

const own: MenuMessage = {
  id: "m1",
  role: "user",
  text: "hello",
  senderIsViewer: true,
  senderType: "human",
  cloudMessageId: "c1",
  cloudReactionId: "c1",
  cloudMessageVersion: 1,
  deliveryState: "sent",
};

describe("context menu", () => {
  it.each([
    ["an own sent text", own, ["react", "quote", "discussion", "edit", "copy", "forward", "select", "delete"]],
    [
      "a voice message",
      { ...own, isVoice: true },
      ["react", "quote", "discussion", "copy", "forward", "select", "delete"],
    ],
    [
      "a message still sending",
      { ...own, deliveryState: "sending" },
      ["react", "quote", "discussion", "copy", "forward", "select", "delete"],
    ],
    [
      "a version 0 message",
      { ...own, cloudMessageVersion: 0 },
      ["react", "quote", "discussion", "copy", "forward", "select", "delete"],
    ],
    [
      "a fractional version",
      { ...own, cloudMessageVersion: 1.5 },
      ["react", "quote", "discussion", "copy", "forward", "select", "delete"],
    ],
    ["a system row", { id: "s", role: "system", text: "Model: x" }, ["copy"]],
    ["an unfinished turn", { turnId: "t", role: "owned-agent", answer: "partial", turnFinished: false }, ["copy"]],
    [
      "a local agent answer",
      { entryId: "e", role: "owned-agent", answer: "done", senderType: "agent" },
      ["quote", "discussion", "copy", "forward", "select"],
    ],
    ["a row without ids", { role: "user", text: "x" }, ["copy"]],
  ] as const)("offers for %s", (_name, message, items) => {
    expect(menuItems(message as MenuMessage)).toEqual(items);
  });

  it("offers pin or unpin where pinning applies", () => {
    expect(menuItems({ ...own, pinned: true }, { pinnable: true })).toContain("unpin");
    expect(menuItems(own, { pinnable: true })).toContain("pin");
  });
});

describe("forwarding and side chats", () => {
  it("writes forwarded messages with times now, now + 1 and now + 2", () => {
    const items = ["a", "b", "c"].map((id) => ({ sourceMessageId: id, text: id, kind: "text" as const, content: {} }));
    const requests = localForwardRequests("session:x", items, 1000, "identity:me");
    expect(requests.map((r) => [r.id, r.createdAtMs, r.sourceEventId])).toEqual([
      ["msg:forward:session:x:a:1000:0", 1000, "desktop-forward:session:x:a:1000:0"],
      ["msg:forward:session:x:b:1000:1", 1001, "desktop-forward:session:x:b:1000:1"],
      ["msg:forward:session:x:c:1000:2", 1002, "desktop-forward:session:x:c:1000:2"],
    ]);
  });

  it("names missing attachments", () => {
    expect(missingAttachmentText(["a.png"])).toBe(
      "Unable to forward “a.png” because the original file could not be downloaded.",
    );
    expect(missingAttachmentText(["a", "b"])).toBe(
      "Unable to forward 2 attachments because the original file could not be downloaded.",
    );
  });

  it.each([
    [700, 640],
    [200, 304],
    [400.4, 400],
  ])("clamps the discussion width %s to %s", (w, out) => {
    expect(clampDiscussionWidth(w)).toBe(out);
  });

  it.each([
    ["/ASK summarise this", "summarise this"],
    ["/ask", ""],
    ["/asking x", null],
    ["ask x", null],
  ])("reads %s", (text, prompt) => {
    expect(askAgentPrompt(text)).toBe(prompt);
  });

  it("builds the reference context from the last six non-system messages, cut at 240 characters", () => {
    const messages = Array.from({ length: 8 }, (_, i) => ({
      sender: `P${i}`,
      text: i === 7 ? "x".repeat(300) : `m${i}`,
      isViewer: i === 6,
      role: i === 3 ? "system" : "user",
    }));
    const ref = askAgentReference({ id: "s1", name: "Team", kindLabel: "Group", participants: ["A", "B"] }, messages);
    const lines = ref.text.split("\n");
    expect(lines.slice(0, 6)).toEqual([
      "Reference: Current chat",
      "Session: Team",
      "Session id: s1",
      "Type: Group",
      "Participants: A, B",
      "Recent messages:",
    ]);
    expect(lines.slice(6).map((l) => l.slice(0, 8))).toEqual([
      "- P1: m1",
      "- P2: m2",
      "- P4: m4",
      "- P5: m5",
      "- Me: m6",
      "- P7: xx",
    ]);
    expect(lines[11].length).toBe("- P7: ".length + 240);
  });
});

describe("dissolve", () => {
  it("draws the same sequence for the same row size and another for another size", () => {
    const a = seededRandom(320, 48);
    const b = seededRandom(320, 48);
    const first = [a(), a(), a()];
    expect([b(), b(), b()]).toEqual(first);
    expect(first.every((v) => v >= 0 && v < 1)).toBe(true);
    expect(seededRandom(321, 48)()).not.toBe(first[0]);
  });

  it("makes one particle per grid cell met by the shapes, with activations inside the sweep", () => {
    expect(cellSize([{ x: 0, y: 0, width: 10, height: 10 }])).toBe(3);
    expect(cellSize([{ x: 0, y: 0, width: 800, height: 400 }])).toBe(10);
    const particles = buildParticles(10, 7, [
      { x: 0, y: 0, width: 10, height: 7 },
      { x: 0, y: 0, width: 4, height: 4 },
    ]);
    expect(particles).toHaveLength(4 * 3);
    expect(particles.find((p) => p.x === 9 && p.y === 6)).toMatchObject({ width: 1, height: 1 });
    for (const p of particles) {
      expect(p.activation).toBeGreaterThanOrEqual(0);
      expect(p.activation).toBeLessThanOrEqual(600);
      expect(p.lifetime).toBeCloseTo(800 - p.activation);
    }
    expect(buildParticles(0, 10, [{ x: 0, y: 0, width: 5, height: 5 }])).toEqual([]);
  });

  it("shows a particle only during its life, fading and shrinking", () => {
    const p = { x: 0, y: 0, size: 6, width: 6, height: 6, activation: 100, lifetime: 700, direction: 0, speed: 50 };
    expect(particleAt(p, 100)).toBeNull();
    expect(particleAt(p, 800)).toBeNull();
    const mid = particleAt(p, 450)!;
    expect(mid.x).toBeCloseTo(17.5);
    expect(mid.size).toBeCloseTo(6 * (1 - 0.58 * 0.5));
    expect(mid.opacity).toBeCloseTo(1 - 0.5 ** 1.7);
  });
});
