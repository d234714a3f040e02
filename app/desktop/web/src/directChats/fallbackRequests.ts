// The user's requests to a contact's agent in their direct chat: while no
// answer came, the cloud is asked to run that agent in its owner's place
// (the owner's device may be off), and once the wait for an answer ran out
// the chat is drawn again with the notice that no reply came.
import { decodeAgentResponse } from "../envelopes/agentResponse";
import { decodeAgentCancel, decodeDirectEnvelope } from "../envelopes/direct";
import type { LocalMessage } from "../sync/wire";
import {
  claimAgain,
  directFallbackKey,
  FALLBACK_RETRY_MS,
  NO_REPLY_NOTICE_MS,
  type ClaimDisposition,
  type FallbackClaims,
} from "../turns/fallback";
import { addresseeOf, REQUEST_WAIT_MS, type DirectContext } from "./requests";
import { ChatScans } from "./chatScan";
import { readVoiceMessage, voiceForAgent } from "../envelopes/records";
import { transcriptionSettled, VOICE_RECHECK_MS, VOICE_WAIT_MS } from "../turns/voiceWait";

export interface DirectFallbackPorts {
  accountId: string;
  claims: FallbackClaims;
  // Draws the chats again (a request's wait ran out).
  waitEnded: () => void;
  // The chats to look at again (after a claim that may go through later).
  chats: () => Array<{ ctx: DirectContext; messages: readonly LocalMessage[] }>;
  now?: () => number;
}

export class DirectFallback {
  private readonly notices = new Map<string, ReturnType<typeof setTimeout>>();
  private retry: ReturnType<typeof setTimeout> | null = null;
  private readonly firstSeen = new Map<string, number>();
  private stopped = false;

  constructor(private readonly ports: DirectFallbackPorts) {}

  private now() {
    return this.ports.now?.() ?? Date.now();
  }

  // Per chat, read once per message: the requests settled by the contact's final answer or by a cancellation, and
  // the user's messages that may be requests, in message order.
  private readonly chats = new ChatScans<{ settled: Set<string>; candidates: LocalMessage[] }>(
    () => ({ settled: new Set(), candidates: [] }),
    (chat, m, ctx) => {
      const answer = decodeAgentResponse(m.body);
      if (answer && m.fromAccountId === ctx.peerAccountId && answer.deliveryState !== "processing")
        chat.settled.add(answer.requestId);
      const cancel = decodeAgentCancel(m.body);
      if (cancel) chat.settled.add(cancel.requestId);
      if (m.fromAccountId === this.ports.accountId) chat.candidates.push(m);
    },
  );

  /** The requests of the user in the chat that wait for the contact's agent. */
  waiting(messages: readonly LocalMessage[], ctx: DirectContext): LocalMessage[] {
    const chat = this.chats.update(messages, ctx);
    const nowMs = this.now();
    // A request settled, past its wait or not addressed to the contact's agent never waits again under the same
    // messages: only the others are kept for the next look.
    let kept = 0;
    for (const m of chat.candidates) {
      if (chat.settled.has(m.messageId)) continue;
      const created = Date.parse(m.createdAt);
      if (!Number.isFinite(created) || nowMs - created > REQUEST_WAIT_MS) continue;
      if (addresseeOf(m, ctx)?.accountId !== ctx.peerAccountId) continue;
      chat.candidates[kept++] = m;
    }
    chat.candidates.length = kept;
    return chat.candidates.slice();
  }

  async consider(chats: Array<{ ctx: DirectContext; messages: readonly LocalMessage[] }>): Promise<ClaimDisposition[]> {
    const claims: Array<Promise<ClaimDisposition>> = [];
    let transcribing = false;
    for (const { ctx, messages } of chats) {
      for (const m of this.waiting(messages, ctx)) {
        this.noticeAt(m.messageId, Date.parse(m.createdAt) + NO_REPLY_NOTICE_MS);
        const envelope = decodeDirectEnvelope(m.body);
        // A voice request is claimed with its transcript, once its transcription has a result or 60 s after it
        // was made or first seen here: until then it is looked at again.
        const voice = readVoiceMessage(m.voiceMessage);
        if (!this.firstSeen.has(m.messageId)) this.firstSeen.set(m.messageId, this.now());
        const since = Math.min(Date.parse(m.createdAt) || this.now(), this.firstSeen.get(m.messageId)!);
        if (voice && !transcriptionSettled(voice) && this.now() < since + VOICE_WAIT_MS) {
          transcribing = true;
          continue;
        }
        claims.push(
          this.ports.claims.claim({
            requestMessageId: m.messageId,
            sessionId: m.sessionId,
            ownerAccountId: ctx.peerAccountId,
            requesterAccountId: this.ports.accountId,
            prompt: voice ? voiceForAgent(voice) : (envelope?.text ?? m.body),
            idempotencyKey: directFallbackKey(m.messageId, ctx.peerAccountId),
          }),
        );
      }
    }
    const dispositions = await Promise.all(claims);
    if ((claimAgain(dispositions) || transcribing) && !this.retry && !this.stopped) {
      this.retry = setTimeout(
        () => {
          this.retry = null;
          if (!this.stopped) void this.consider(this.ports.chats());
        },
        transcribing ? VOICE_RECHECK_MS : FALLBACK_RETRY_MS,
      );
    }
    return dispositions;
  }

  private noticeAt(requestId: string, atMs: number) {
    if (this.notices.has(requestId) || this.stopped) return;
    const wait = atMs - this.now();
    if (wait < 0) return;
    this.notices.set(
      requestId,
      setTimeout(() => this.ports.waitEnded(), wait + 50),
    );
  }

  dispose() {
    this.stopped = true;
    if (this.retry) clearTimeout(this.retry);
    for (const timer of this.notices.values()) clearTimeout(timer);
    this.notices.clear();
  }
}
