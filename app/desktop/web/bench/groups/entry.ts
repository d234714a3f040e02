// The group figures measured inside chromium: envelope encoding and
// decoding, the group index, an outbox replay from IndexedDB, and what the
// platform itself needs for output of the encoder's and decoder's size.
import {
  decodeGroupEnvelope,
  encodeGroupEnvelope,
  readGroupEnvelope,
  type GroupEnvelope,
} from "../../src/envelopes/group";
import { GROUP_PREFIX, encodeEnvelope } from "../../src/envelopes/codec";
import { groupIndex, type GroupIndex } from "../../src/groups/groupIndex";
import { GroupOutbox } from "../../src/groups/outbox";
import type { LocalMessage, WireConversation } from "../../src/sync/wire";

const members = Array.from({ length: 20 }, (_, i) => `acct_member_${i}`);
const envelope = (i: number) =>
  ({
    kind: "group-message",
    groupId: "group:bench",
    groupSpaceId: null,
    groupTitle: null,
    createdByAccountId: members[0],
    actor: { accountId: members[i % 20], displayName: `Member ${i % 20}`, avatarUrl: "https://cdn.test/a.png" },
    participants: members.map((accountId, j) => ({
      accountId,
      displayName: `Member ${j}`,
      role: j === 0 ? "admin" : "person",
    })),
    sessionTitle: null,
    sessionTitleSyncOnly: false,
    channelCreated: false,
    memberJoins: [],
    memberLeaves: [],
    message: {
      id: `gm${i}`,
      senderAccountId: members[i % 20],
      text: `message ${i} with a few words`,
      createdAtMs: 1_700_000_000_000 + i,
    },
  }) as unknown as GroupEnvelope;

// Each figure starts after a full collection (run.mjs exposes gc), so that
// none pays for the garbage of the one before.
const collect = (globalThis as unknown as { gc?: () => void }).gc ?? (() => {});
const time = async (f: () => unknown | Promise<unknown>) => {
  collect();
  const start = performance.now();
  await f();
  return performance.now() - start;
};

type Figures = Record<string, number | boolean>;

// What the platform itself needs for output of the encode's and decode's
// size, each kind in a fresh page of its own (`?floor=<kind>`): a first pass
// on memory the page never touched, and a second after the first's output is
// let go. No figure here runs our encoder or decoder.
const COUNT = 10000;
type Native = {
  toBase64(this: Uint8Array, o: { alphabet: "base64url"; omitPadding: true }): string;
  setFromBase64(this: Uint8Array, s: string, o: { alphabet: "base64url" }): { read: number; written: number };
};
const native = Uint8Array.prototype as unknown as Native;

// The JSON the encoder writes for envelope i: the read envelope without pictures.
function envelopeJson(i: number): string {
  const read = readGroupEnvelope(envelope(i) as never)!;
  return JSON.stringify({
    ...read,
    actor: { ...read.actor, avatarUrl: null, agentAvatarUrl: null },
    participants: read.participants.map((p) => ({ ...p, avatarUrl: null })),
  });
}

async function floor(kind: string): Promise<Figures> {
  const twice = async (name: string, f: () => unknown, out: Figures) => {
    let kept: unknown = null;
    out[`${name}FreshMs`] = await time(() => (kept = f()));
    kept = null;
    out[`${name}AgainMs`] = await time(() => (kept = f()));
    return kept;
  };
  const out: Figures = {};
  const textLength = GROUP_PREFIX.length + Math.ceil((new TextEncoder().encode(envelopeJson(0)).length * 4) / 3);
  if (kind === "write") {
    // The bytes of 10,000 texts of an envelope's length, in one fresh buffer
    // (outside the script heap), then as 10,000 new texts kept (in it).
    await twice("bytes", () => new Uint8Array(COUNT * textLength).fill(0x41), out);
    const parts = [GROUP_PREFIX, "A".repeat(textLength - GROUP_PREFIX.length)];
    parts[1].charCodeAt(0);
    await twice("texts", () => Array.from({ length: COUNT }, () => parts.join("")), out);
    out.megabytes = (COUNT * textLength) / 1e6;
  } else if (kind === "json") {
    const json = Array.from({ length: COUNT }, (_, i) => envelopeJson(i));
    // What the decoder parses: the text with its member list as a 0.
    const list = JSON.stringify(
      readGroupEnvelope(envelope(0) as never)!.participants.map((p) => ({ ...p, avatarUrl: null })),
    );
    const rest = json.map((t) => t.replace(list, "0"));
    await twice("parse", () => json.forEach((t) => JSON.parse(t)), out);
    await twice("parseRest", () => rest.forEach((t) => JSON.parse(t)), out);
    out.listReplaced = rest.every((t, i) => t.length === json[i].length - list.length + 1);
  } else if (kind === "base64") {
    const utf8 = new TextEncoder();
    const bytes = Array.from({ length: COUNT }, (_, i) => utf8.encode(envelopeJson(i)));
    const options = { alphabet: "base64url", omitPadding: true } as const;
    const texts = (await twice("write", () => bytes.map((b) => native.toBase64.call(b, options)), out)) as string[];
    const buffer = new Uint8Array(bytes[0].length * 2);
    await twice(
      "read",
      () => texts.forEach((t) => native.setFromBase64.call(buffer, t, { alphabet: "base64url" })),
      out,
    );
    // The texts are the encoder's own (checked once the figures are taken).
    out.sameText = GROUP_PREFIX + texts[7] === encodeGroupEnvelope(envelope(7));
  }
  return out;
}

(window as unknown as { __bench: () => Promise<Figures> }).__bench = async () => {
  const kind = new URLSearchParams(location.search).get("floor");
  if (kind) return floor(kind);
  const inputs = Array.from({ length: 10000 }, (_, i) => envelope(i));
  let texts: string[] = [];
  const encodeMs = await time(() => {
    texts = inputs.map(encodeGroupEnvelope);
  });
  // A second pass, on code compiled by then and over a heap the first grew:
  // the first's texts are let go before it, so that this one measures the
  // encoder rather than the page taking 46 MB more from the system.
  texts = [];
  const encodeAgainMs = await time(() => {
    texts = inputs.map(encodeGroupEnvelope);
  });
  // What keeping 10,000 texts of this size costs by itself: the join that
  // makes each text, over parts already made.
  const keepMs = await (() => {
    const parts = texts.map((t) => [t.slice(0, GROUP_PREFIX.length), t.slice(GROUP_PREFIX.length)]);
    return time(() => parts.map((p) => p.join("")));
  })();
  const readMs = await time(() => inputs.forEach((e) => readGroupEnvelope(e as never)));
  const rawEncodeMs = await time(() => inputs.forEach((e) => encodeEnvelope(GROUP_PREFIX, e)));
  const jsonMs = await time(() => inputs.forEach((e) => JSON.stringify(e)));
  const decodeMs = await time(() => texts.forEach((t) => decodeGroupEnvelope(t)));
  const conversation: WireConversation = {
    id: "conv",
    kind: "group",
    members: members.map((account_id) => ({ account_id, membership_state: "active" })),
  };
  const conversations = new Map([["conv", conversation]]);
  const byPeer: Record<string, LocalMessage[]> = { [members[1]]: [] };
  texts.forEach((body, i) =>
    byPeer[members[1]].push({
      messageId: `w${i}`,
      fromAccountId: members[i % 20],
      toAccountId: members[1],
      body,
      createdAt: new Date(1_700_000_000_000 + i).toISOString(),
      deliveredAt: null,
      readAt: null,
      direction: "incoming",
      sessionId: "group:bench",
      attachments: [],
      voiceMessage: null,
      planCard: null,
      conversationId: "conv",
      conversationSequence: i + 1,
      clientMessageId: null,
      messageKind: "text",
      canonicalHistoryLocalMessageId: null,
      version: 1,
      editedAt: null,
      deletedAt: null,
      reactions: [],
    }),
  );
  // The first index finds the envelopes read by the decoding above, as those
  // of received messages are read on arrival; a later one built without its
  // predecessor (indexColdMs) finds its own rows; indexWarmMs rebuilds over equal input.
  let index = null as unknown as GroupIndex;
  // Marked for the trace of `profile.mjs --index`.
  const indexFirstMs = await time(() => {
    performance.mark("first-index-start");
    index = groupIndex(members[0], byPeer, null, conversations);
    performance.mark("first-index-end");
  });
  const indexColdMs = await time(() => (index = groupIndex(members[0], { ...byPeer }, null, conversations)));
  const indexWarmMs = await time(() => (index = groupIndex(members[0], { ...byPeer }, index, conversations)));
  const same = groupIndex(members[0], index.input, index, conversations) === index;

  if (location.search.includes("quick"))
    return {
      keepMs,
      readMs,
      rawEncodeMs,
      jsonMs,
      encodeMs,
      encodeAgainMs,
      decodeMs,
      indexFirstMs,
      indexColdMs,
      indexWarmMs,
    };
  const account = `acct_bench_${Date.now()}`;
  const seed = new GroupOutbox(account);
  await Promise.all(
    texts.slice(0, 1000).map((t, i) =>
      seed.enqueue({
        canonicalMessageId: `gm${i}`,
        sessionId: "group:bench",
        envelope: t,
        pendingRecipientIds: [members[1]],
      }),
    ),
  );
  let delivered = 0;
  const replayMs = await time(async () => {
    const outbox = new GroupOutbox(account);
    await outbox.restore();
    delivered = (await outbox.deliverDue(async () => {})).length;
  });
  return {
    keepMs,
    readMs,
    rawEncodeMs,
    jsonMs,
    encodeMs,
    encodeAgainMs,
    decodeMs,
    indexFirstMs,
    indexColdMs,
    indexWarmMs,
    same,
    replayMs,
    delivered,
    rows: index.groupRows.length,
  };
};
