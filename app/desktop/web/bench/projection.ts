// Times the transcript projection of a 5,000-message session and of a live delta on it.
// Run: npx vite-node bench/projection.ts
import type { CanonicalMessage, CanonicalState } from "../src/transcript/canonical";
import { TranscriptProjector } from "../src/transcript/projection";

const COUNT = 5000;
const START = Date.UTC(2026, 0, 1);

function session(messages: CanonicalMessage[]): CanonicalState {
  return {
    profile: { id: "p", displayName: "Mia", humanIdentityId: "human:me", activeAgentIdentityId: "agent:me" },
    identities: [
      { id: "human:me", kind: "human", displayName: "Mia" },
      { id: "agent:me", kind: "agent", displayName: "Tamsu", ownerIdentityId: "human:me", source: "local" },
    ],
    sessions: [
      {
        id: "s",
        kind: "self-agent",
        title: "Bench",
        status: "active",
        createdByIdentityId: "human:me",
        createdAtMs: START,
        updatedAtMs: START,
      },
    ],
    participants: [{ sessionId: "s", identityId: "human:me", role: "admin", state: "active" }],
    messages,
  };
}

function build(): CanonicalMessage[] {
  const messages: CanonicalMessage[] = [];
  for (let index = 0; index < COUNT; index += 1) {
    const user = index % 2 === 0;
    const at = START + index * 20_000;
    messages.push({
      id: `m${index}`,
      sessionId: "s",
      senderIdentityId: user ? "human:me" : "agent:me",
      senderRole: user ? "user" : "owned-agent",
      messageKind: user ? "text" : "agent-turn",
      contentText: user ? `Question number ${index} about the build` : `Answer ${index}: ${"lorem ipsum ".repeat(20)}`,
      content: user
        ? { sender: "Me" }
        : {
            thinkingText: "I need to check the tree",
            tools: [{ id: `t${index}`, name: "bash", status: "done", arguments: '{"command":"ls"}' }],
          },
      parentMessageId: user ? null : `m${index - 1}`,
      status: "complete",
      sequenceNum: index + 1,
      createdAtMs: at,
      sourceTransport: index % 4 === 0 ? "desktop-chat-ui" : index % 4 === 2 ? "desktop-chat" : "desktop-chat",
      sourceEventId: `e${index}`,
    });
  }
  return messages;
}

function time(run: () => void): number {
  const start = performance.now();
  run();
  return performance.now() - start;
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const cold: number[] = [];
const same: number[] = [];
const deltas: number[] = [];
let kept = 0;
let total = 0;
for (let round = 0; round < 15; round += 1) {
  const messages = build();
  const reloaded: CanonicalMessage[] = JSON.parse(JSON.stringify(messages));
  const projector = new TranscriptProjector({ nowMs: START + COUNT * 20_000 });
  let first = projector.project(session(messages), "s")!;
  cold.push(
    time(() => (first = new TranscriptProjector({ nowMs: START + COUNT * 20_000 }).project(session(messages), "s")!)),
  );
  first = projector.project(session(messages), "s")!;
  same.push(time(() => projector.project(session(reloaded), "s")));
  // A streaming answer: the last agent message grows, the rest are the same objects.
  const last = messages[messages.length - 1];
  const next = [
    ...messages.slice(0, -1),
    { ...last, contentText: `${last.contentText} more`, updatedAtMs: (last.updatedAtMs ?? 0) + 1 },
  ];
  let second = first;
  deltas.push(time(() => (second = projector.project(session(next), "s")!)));
  total = second.rows.length;
  kept = second.rows.slice(0, -1).filter((row, index) => row === first.rows[index]).length;
}
// The machine's own pace: building one 5000-entry Map, for comparing figures taken under different loads.
const calibration: number[] = [];
for (let round = 0; round < 15; round += 1) {
  const records = build();
  calibration.push(time(() => new Map(records.map((record) => [record.id, record]))));
}
console.log(`calibration: one 5000-entry Map takes ${median(calibration).toFixed(2)} ms here`);
console.log(`rows: ${total}; unchanged rows kept as the same objects: ${kept}`);
console.log(
  `projection of ${COUNT} messages: median ${median(cold).toFixed(1)} ms (min ${Math.min(...cold).toFixed(1)})`,
);
console.log(`unchanged session reloaded from JSON: median ${median(same).toFixed(1)} ms`);
console.log(`live delta: median ${median(deltas).toFixed(2)} ms (min ${Math.min(...deltas).toFixed(2)})`);
