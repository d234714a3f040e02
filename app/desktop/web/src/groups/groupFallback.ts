// The user's requests in groups to another member's agent: while no answer
// came, the cloud is asked to run that agent in its owner's place (the
// owner's device may be off), the group shows the agent at work, every 5 s
// the requests are looked at again, and 120 s after a request without an
// answer, a run in the cloud or a claim that went through, the group says
// that no reply came.
import { agentIdentity, DEFAULT_AGENT_NAME } from "../envelopes/identity";
import type { CanonicalMessage } from "../transcript/canonical";
import {
  claimAgain,
  FALLBACK_RETRY_MS,
  NO_REPLY_NOTICE,
  NO_REPLY_NOTICE_MS,
  type ClaimDisposition,
  type FallbackClaims,
} from "../turns/fallback";
import { groupMessageAddressee, mentionDirectory } from "./addressing";
import { REQUEST_MAX_AGE_MS } from "./agentContext";
import type { GroupIndex, GroupRow } from "./groupIndex";
import { offlineRowId, processingRowId } from "./messageStep";
import { readVoiceMessage, voiceForAgent, type VoiceMessage } from "../envelopes/records";
import { transcriptionSettled, VOICE_RECHECK_MS, VOICE_WAIT_MS } from "../turns/voiceWait";

export const groupFallbackKey = (groupId: string, requestId: string, ownerAccountId: string) =>
  `cloud-agent-fallback-group:${groupId}:${requestId}:${ownerAccountId}`;

const RUN_OWNS = new Set(["queued", "leased", "running", "completed"]);
// Rows a little older than a request can be are still read (the order of rows is their sequence, not their time).
const SCAN_SLACK_MS = 60000;

export interface WaitingGroupRequest {
  groupId: string;
  requestId: string;
  ownerAccountId: string;
  agentId: string;
  agentName: string;
  prompt: string;
  // The request's voice message as last read (the newest copy of the message), when it has one.
  voice: VoiceMessage | null;
  createdAtMs: number;
}

export interface GroupFallbackPorts {
  accountId: string;
  claims: FallbackClaims;
  index: () => GroupIndex | null;
  // The cloud's run of a request, when one exists.
  runFor: (requestId: string) => Promise<{ status?: unknown } | null>;
  // Writes a row of the group (the agent at work, or the notice that no reply came) and shows it.
  write: (row: CanonicalMessage) => Promise<void>;
  now?: () => number;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
  report?: (line: string, error: unknown) => void;
}

// Whether the owner's agent answered the request in the group (an answer still at work does not count).
function answered(rows: readonly GroupRow[], requestId: string, ownerAccountId: string): boolean {
  return rows.some(({ envelope }) => {
    const m = envelope.message;
    return (
      !!m &&
      m.senderKind === "agent" &&
      m.senderAccountId === ownerAccountId &&
      m.requestId === requestId &&
      m.deliveryState !== "processing" &&
      m.deliveryState !== "queued"
    );
  });
}

export class GroupFallback {
  private readonly claimed = new Set<string>();
  private readonly shown = new Set<string>();
  private readonly noticed = new Set<string>();
  private readonly firstSeen = new Map<string, number>();
  private timer: unknown = null;
  private stopped = false;

  constructor(private readonly ports: GroupFallbackPorts) {}

  private now() {
    return this.ports.now?.() ?? Date.now();
  }

  private report(line: string, error: unknown) {
    if (this.ports.report) this.ports.report(line, error);
    else console.warn(line, error instanceof Error ? error.message : error);
  }

  /** The user's requests of the last 600 s in the groups that another member's agent has not answered. */
  waiting(): WaitingGroupRequest[] {
    const index = this.ports.index();
    if (!index) return [];
    const me = this.ports.accountId;
    const nowMs = this.now();
    const out: WaitingGroupRequest[] = [];
    for (const [groupId, rows] of index.groupRowsBySessionId) {
      // From the newest back to the first row well past the requests' age (rows stand in their order).
      for (let i = rows.length - 1; i >= 0; i -= 1) {
        const { envelope, message: wire } = rows[i];
        const createdAtMs = Date.parse(wire.createdAt);
        if (Number.isFinite(createdAtMs) && nowMs - createdAtMs > REQUEST_MAX_AGE_MS + SCAN_SLACK_MS) break;
        const m = envelope.message;
        if (envelope.kind !== "group-message" || !m || m.senderAccountId !== me || m.senderKind === "agent") continue;
        if (!Number.isFinite(createdAtMs) || nowMs - createdAtMs > REQUEST_MAX_AGE_MS) continue;
        const members = [envelope.actor, ...envelope.participants].map((p) => ({
          accountId: p.accountId,
          displayName: p.displayName,
        }));
        const addressed = groupMessageAddressee(m, members, mentionDirectory(envelope.participants));
        if (!addressed || addressed.ownerAccountId === me || answered(rows, m.id, addressed.ownerAccountId)) continue;
        out.push({
          groupId,
          requestId: m.id,
          ownerAccountId: addressed.ownerAccountId,
          agentId: addressed.agentId,
          agentName: DEFAULT_AGENT_NAME,
          prompt: m.text,
          voice: readVoiceMessage(wire.voiceMessage) ?? m.voiceMessage ?? null,
          createdAtMs,
        });
      }
    }
    return out;
  }

  /** A change of the group messages: looked at now, unless a look is already due within 5 s. */
  nudge() {
    if (!this.timer && !this.stopped)
      void this.consider().catch((error) => this.report("[cloud-agent-fallback] check failed", error));
  }

  /** Claims a fallback run of every waiting request, shows the wait, and the notice of a wait that ran out. */
  async consider(): Promise<ClaimDisposition[]> {
    if (this.stopped) return [];
    const waiting = this.waiting();
    let transcribing = false;
    const dispositions = await Promise.all(
      waiting.map(async (w): Promise<ClaimDisposition | null> => {
        const key = groupFallbackKey(w.groupId, w.requestId, w.ownerAccountId);
        await this.showWaiting(w);
        // A voice request is claimed with its transcript, once its transcription has a result or 60 s after it
        // was made or first seen here: until then it is looked at again soon.
        if (!this.firstSeen.has(w.requestId)) this.firstSeen.set(w.requestId, this.now());
        const since = Math.min(w.createdAtMs, this.firstSeen.get(w.requestId)!);
        if (w.voice && !transcriptionSettled(w.voice) && this.now() < since + VOICE_WAIT_MS) {
          transcribing = true;
          return null;
        }
        const disposition = await this.ports.claims.claim({
          requestMessageId: w.requestId,
          sessionId: w.groupId,
          ownerAccountId: w.ownerAccountId,
          requesterAccountId: this.ports.accountId,
          prompt: w.voice ? voiceForAgent(w.voice) : w.prompt,
          idempotencyKey: key,
        });
        if (disposition === "claimed" || disposition === "already-claimed") this.claimed.add(key);
        await this.noticeWhenDue(w, key);
        return disposition;
      }),
    );
    const claimed = dispositions.filter((d): d is ClaimDisposition => d !== null);
    // Looked at again every 5 s while a request waits (a claim to try again, a wait that runs out), every 0.5 s
    // while a voice request waits for its transcript.
    if (!this.stopped && !this.timer && (waiting.length > 0 || claimAgain(claimed))) {
      const set = this.ports.setTimer ?? ((run, ms) => setTimeout(run, ms));
      this.timer = set(
        () => {
          this.timer = null;
          void this.consider().catch((error) => this.report("[cloud-agent-fallback] check failed", error));
        },
        transcribing ? VOICE_RECHECK_MS : FALLBACK_RETRY_MS,
      );
    }
    return claimed;
  }

  // The owner's agent at work, as this window shows it until the owner's device (or the cloud) answers.
  private async showWaiting(w: WaitingGroupRequest) {
    const id = processingRowId(w.requestId, w.ownerAccountId);
    if (this.shown.has(id)) return;
    this.shown.add(id);
    await this.ports.write(this.agentRow(w, id, "processing", "")).catch((error) => {
      this.shown.delete(id);
      this.report("[cloud-agent-fallback] processing notice failed", error);
    });
  }

  private async noticeWhenDue(w: WaitingGroupRequest, key: string) {
    const id = offlineRowId(w.requestId, w.ownerAccountId);
    if (this.noticed.has(id) || this.claimed.has(key) || this.now() - w.createdAtMs < NO_REPLY_NOTICE_MS) return;
    this.noticed.add(id);
    const run = await this.ports.runFor(w.requestId).catch(() => null);
    if (run && typeof run.status === "string" && RUN_OWNS.has(run.status)) {
      this.noticed.delete(id);
      return;
    }
    await this.ports.write(this.agentRow(w, id, "failed", NO_REPLY_NOTICE)).catch((error) => {
      this.noticed.delete(id);
      this.report("[cloud-agent-fallback] notice failed", error);
    });
  }

  private agentRow(
    w: WaitingGroupRequest,
    id: string,
    status: "processing" | "failed",
    notice: string,
  ): CanonicalMessage {
    const atMs = status === "failed" ? w.createdAtMs + NO_REPLY_NOTICE_MS : w.createdAtMs + 1;
    return {
      id,
      sessionId: w.groupId,
      senderIdentityId: agentIdentity(w.agentId),
      senderRole: "external-agent",
      messageKind: "agent-turn",
      contentText: "",
      status,
      parentMessageId: w.requestId,
      sequenceNum: 0,
      createdAtMs: atMs,
      sourceTransport: status === "failed" ? "cloud-group-agent-offline" : "cloud-group-agent",
      sourceEventId: id,
      content: {
        deliveryState: status,
        requestId: w.requestId,
        replyToMessageId: w.requestId,
        sender: w.agentName,
        senderOwnerAccountId: w.ownerAccountId,
        sourceConversationId: `cloud-group-agent:${w.groupId}`,
        timestampMs: atMs,
        ...(notice ? { error: notice } : {}),
      },
    } as CanonicalMessage;
  }

  dispose() {
    this.stopped = true;
    if (this.timer) (this.ports.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>)))(this.timer);
    this.timer = null;
  }
}
