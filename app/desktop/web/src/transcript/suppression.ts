// Copies of one message in several sources: which stay, and the order rows stand in.
import { text, type CanonicalDelegatedExchange } from "./canonical";
import {
  isAgentRead,
  isFinished,
  noProviderOf,
  normOf,
  normRequestOf,
  rawDelivery,
  replyTarget,
  requestOf,
  roleOf,
  type Names,
  type Read,
} from "./messageRead";
import { isPlaceholderReplyText } from "./turns";

const TEN_MINUTES = 10 * 60 * 1000;
const LOCAL_TRANSPORT = "desktop-chat";
const UI_TRANSPORT = "desktop-chat-ui";

function push<K, V>(map: Map<K, V[]>, key: K, value: V): void {
  const list = map.get(key);
  if (list) list.push(value);
  else map.set(key, [value]);
}

function echoKeyOf(read: Read): string {
  return (read.echoKey ??= `${read.message.senderIdentityId}\0${read.message.senderRole}\0${normRequestOf(read)}`);
}

export interface Item {
  read: Read;
  time: number;
  seq: number;
}

function sameOrderKey(a: Read, b: Read): boolean {
  return (
    a.message.createdAtMs === b.message.createdAtMs &&
    a.message.sequenceNum === b.message.sequenceNum &&
    (a.message.parentMessageId ?? null) === (b.message.parentMessageId ?? null)
  );
}

/** Rows stand by time and sequence, a reply no earlier than its parent; a previous order is reused when no key moved. */
export function orderItems(reads: Read[], previous?: Item[]): Item[] {
  // Each id has one slot, the place of the last read that has it (the read a lookup by id finds);
  // a slot holds the id's resolved key and whether it is on the trail being resolved.
  const slots = new Map<string, number>();
  for (let at = 0; at < reads.length; at += 1) slots.set(reads[at].message.id, at);
  const byId = (id: string): Read | undefined => {
    const slot = slots.get(id);
    return slot === undefined ? undefined : reads[slot];
  };
  if (previous && previous.length === reads.length) {
    const reused: Item[] = [];
    for (const item of previous) {
      const read = byId(item.read.message.id);
      if (!read || !sameOrderKey(read, item.read)) break;
      reused.push(read === item.read ? item : { read, time: item.time, seq: item.seq });
    }
    if (reused.length === reads.length) return reused;
  }
  // A slot's resolved key is in `times` and `seqs` once `known` is set.
  const count = reads.length;
  const times: number[] = new Array(count);
  const seqs: number[] = new Array(count);
  const known = new Uint8Array(count);
  const trail = new Uint8Array(count);
  const resolve = (read: Read, slot: number): void => {
    if (known[slot]) return;
    let time = read.message.createdAtMs;
    let seq = read.message.sequenceNum;
    const parentId = read.message.parentMessageId;
    const parentSlot = parentId ? slots.get(parentId) : undefined;
    if (parentSlot !== undefined && !trail[parentSlot]) {
      trail[slot] = 1;
      resolve(reads[parentSlot], parentSlot);
      trail[slot] = 0;
      const parentTime = times[parentSlot];
      const parentSeq = seqs[parentSlot];
      if (time < parentTime || (time === parentTime && seq < parentSeq)) {
        time = parentTime;
        seq = parentSeq + 0.5;
      }
    }
    times[slot] = time;
    seqs[slot] = seq;
    known[slot] = 1;
  };
  const items: Item[] = [];
  for (let k = 0; k < reads.length; k += 1) {
    const read = reads[k];
    const slot = slots.get(read.message.id)!;
    resolve(read, slot);
    items.push({ read, time: times[slot], seq: seqs[slot] });
  }
  items.sort(
    (a, b) =>
      a.time - b.time ||
      a.seq - b.seq ||
      a.read.message.createdAtMs - b.read.message.createdAtMs ||
      (a.read.message.id < b.read.message.id ? -1 : a.read.message.id > b.read.message.id ? 1 : 0),
  );
  return items;
}

export interface Suppression {
  hidden: Set<string>;
  confirmed: Map<string, string[]>;
}

export function hideRuntimeEchoes(items: Item[], names: Names, out: Suppression): void {
  const requests = new Map<string, Item[]>();
  for (let k = 0; k < items.length; k += 1) {
    const item = items[k];
    const m = item.read.message;
    if (m.sourceTransport !== UI_TRANSPORT || roleOf(item.read, names) !== "user") continue;
    push(requests, echoKeyOf(item.read), item);
  }
  if (requests.size === 0) return;
  const used = new Set<string>();
  for (let k = 0; k < items.length; k += 1) {
    const echo = items[k];
    const m = echo.read.message;
    if (m.sourceTransport !== LOCAL_TRANSPORT || roleOf(echo.read, names) !== "user") continue;
    const candidates = requests.get(echoKeyOf(echo.read));
    let best: Item | null = null;
    for (const request of candidates ?? []) {
      const r = request.read.message;
      const distance = Math.abs(r.createdAtMs - m.createdAtMs);
      if (used.has(r.id) || distance > 5000) continue;
      const bestDistance = best ? Math.abs(best.read.message.createdAtMs - m.createdAtMs) : Infinity;
      if (
        !best ||
        distance < bestDistance ||
        (distance === bestDistance && r.sequenceNum > best.read.message.sequenceNum)
      ) {
        best = request;
      }
    }
    if (best) {
      used.add(best.read.message.id);
      out.hidden.add(m.id);
      out.confirmed.set(best.read.message.id, [...(out.confirmed.get(best.read.message.id) ?? []), m.id]);
    }
  }
}

export function hideBridgeCopies(items: Item[], out: Suppression): void {
  const parents = items.filter((item) => item.read.message.sourceTransport === "desktop-bridge-parent");
  const used = new Set<string>();
  for (let k = 0; k < items.length; k += 1) {
    const copy = items[k];
    const m = copy.read.message;
    if (m.sourceTransport !== "desktop-bridge-ui") continue;
    const match = parents
      .filter((parent) => {
        const p = parent.read.message;
        return (
          !used.has(p.id) &&
          p.senderRole === m.senderRole &&
          p.messageKind === m.messageKind &&
          Math.abs(p.createdAtMs - m.createdAtMs) <= 10000 &&
          normOf(parent.read) === normOf(copy.read)
        );
      })
      .sort(
        (a, b) =>
          Math.abs(a.read.message.createdAtMs - m.createdAtMs) - Math.abs(b.read.message.createdAtMs - m.createdAtMs),
      )[0];
    if (match) {
      used.add(match.read.message.id);
      out.hidden.add(m.id);
    }
  }
}

export function hideNoProviderFailures(items: Item[], names: Names, out: Suppression): void {
  const failures: Read[] = [];
  for (let k = 0; k < items.length; k += 1) {
    const item = items[k];
    const read = item.read;
    const transport = read.message.sourceTransport;
    if (
      (transport === UI_TRANSPORT || transport === LOCAL_TRANSPORT) &&
      noProviderOf(read) &&
      isAgentRead(read, names)
    ) {
      failures.push(read);
    }
  }
  if (failures.length === 0) return;
  const answered = new Set<string>();
  for (let k = 0; k < items.length; k += 1) {
    const item = items[k];
    const read = item.read;
    if (!read.text || noProviderOf(read) || !isAgentRead(read, names) || !isFinished(read)) continue;
    const failed = read.message.status === "failed" || rawDelivery(read.content) === "failed";
    const request = requestOf(read);
    if (!failed && request) answered.add(request);
  }
  for (const read of failures) if (answered.has(requestOf(read))) out.hidden.add(read.message.id);
}

export function hideOlderGroupReplies(items: Item[], names: Names, out: Suppression): void {
  const newest = new Map<string, Item>();
  for (let k = 0; k < items.length; k += 1) {
    const item = items[k];
    const read = item.read;
    const transport = read.message.sourceTransport;
    if (
      (transport !== "cloud-group" && transport !== "cloud-group-agent") ||
      !isAgentRead(read, names) ||
      !isFinished(read)
    )
      continue;
    const request = requestOf(read);
    if (!request) continue;
    const key = `${read.message.senderIdentityId}\0${request}`;
    const known = newest.get(key);
    if (known) out.hidden.add(known.read.message.id);
    newest.set(key, item);
  }
}

export const COPY_TRANSPORTS = ["canonical-fork-snapshot", "desktop-chat", UI_TRANSPORT, "cloud-self-agent"];

export function copyPreference(read: Read): number {
  const transport = read.message.sourceTransport ?? "";
  if (transport === "canonical-fork-snapshot")
    return (read.message.sourceEventId ?? "").startsWith("fork-snapshot:") ? 0 : 1;
  return { [UI_TRANSPORT]: 2, "desktop-chat": 3, "cloud-self-agent": 4 }[transport] ?? 5;
}

export function hideCrossSourceCopies(items: Item[], names: Names, out: Suppression): void {
  const groups = new Map<string, Item[]>();
  for (let k = 0; k < items.length; k += 1) {
    const item = items[k];
    const m = item.read.message;
    if (out.hidden.has(m.id) || !COPY_TRANSPORTS.includes(m.sourceTransport ?? "")) continue;
    const read = item.read;
    if (read.copyKey === undefined || read.copyKeyEpoch !== names.epoch) {
      read.copyKey = [
        m.senderIdentityId,
        roleOf(read, names),
        m.messageKind,
        m.createdAtMs,
        normOf(read),
        replyTarget(read) ?? "",
      ].join("\0");
      read.copyKeyEpoch = names.epoch;
    }
    push(groups, read.copyKey, item);
  }
  for (const group of groups.values()) {
    if (group.length < 2) continue;
    const transports = new Set(group.map((item) => item.read.message.sourceTransport));
    const mixesCloud = transports.has("cloud-self-agent") && transports.size > 1;
    const hasForkSnapshot = group.some((item) => copyPreference(item.read) === 0);
    if (!mixesCloud && !hasForkSnapshot) continue;
    const [keep] = [...group].sort(
      (a, b) =>
        copyPreference(a.read) - copyPreference(b.read) ||
        a.read.message.sequenceNum - b.read.message.sequenceNum ||
        (a.read.message.id < b.read.message.id ? -1 : 1),
    );
    for (const item of group) if (item !== keep) out.hidden.add(item.read.message.id);
  }
}

export const WAITING_TRANSPORTS = new Set([
  "desktop-bridge-session-relay",
  "desktop-bridge-parent",
  "cloud-group-agent",
]);

export function hideStaleWaiting(items: Item[], names: Names, nowMs: number, out: Suppression): void {
  for (let k = 0; k < items.length; k += 1) {
    const item = items[k];
    const read = item.read;
    const m = read.message;
    if (!WAITING_TRANSPORTS.has(m.sourceTransport ?? "") || !isAgentRead(read, names)) continue;
    const waiting =
      (m.status === "processing" || rawDelivery(read.content) === "processing") &&
      (!read.text || isPlaceholderReplyText(read.text));
    if (!waiting) continue;
    const request = requestOf(read);
    const limit = m.createdAtMs + TEN_MINUTES;
    const answered = items.some((other) => {
      const o = other.read.message;
      if (o.id === m.id || o.createdAtMs < m.createdAtMs) return false;
      if (o.senderIdentityId === m.senderIdentityId && isFinished(other.read) && o.createdAtMs <= limit) {
        return !request || requestOf(other.read) === request;
      }
      return !isAgentRead(other.read, names) && roleOf(other.read, names) !== "system" && o.createdAtMs >= limit;
    });
    if (answered || nowMs - m.createdAtMs > TEN_MINUTES) out.hidden.add(m.id);
  }
}

export function hideStaleDelegations(
  items: Item[],
  exchanges: CanonicalDelegatedExchange[],
  names: Names,
  out: Suppression,
): void {
  const pending = new Set(
    exchanges
      .filter((exchange) => ["pending", "sending", "processing"].includes(exchange.status))
      .map((exchange) => exchange.id),
  );
  for (let k = 0; k < items.length; k += 1) {
    const item = items[k];
    const m = item.read.message;
    if (
      m.delegatedExchangeId &&
      pending.has(m.delegatedExchangeId) &&
      isAgentRead(item.read, names) &&
      m.status === "processing"
    ) {
      out.hidden.add(m.id);
    }
  }
}

export function hideRepeatedJoinEvents(items: Item[], out: Suppression): void {
  const seen = new Set<string>();
  for (let k = 0; k < items.length; k += 1) {
    const item = items[k];
    const { content, message } = item.read;
    if (content.kind !== "delegation-join-event") continue;
    const key = [
      text(content.targetKind),
      text(content.targetNodeId) || text(content.targetName) || message.senderIdentityId,
      message.parentMessageId || message.sourceEventId || text(content.requestText) || String(message.createdAtMs),
    ].join("\0");
    if (seen.has(key)) out.hidden.add(message.id);
    seen.add(key);
  }
}
