// Requests of the own conversations whose images never reached their cloud copy (it went up without them): the
// images are uploaded once and named for that cloud message.
import type { WireConversation, WireMessage } from "../sync/wire";
import type { CanonicalMessage, CanonicalSession } from "../transcript/canonical";
import { ledgerKeys, type Ledger } from "./ledger";
import { clientIds } from "./mirror";
import type { SelfAgentSyncPorts } from "./selfAgentSync";

// Image backfill looks at the newest cached messages of a conversation: 5 pages of 100.
const BACKFILL_PAGES = 5;
const BACKFILL_PAGE = 100;

export class ImageBackfill {
  // Image backfill: the sessions scanned and the messages tried in this page.
  private readonly backfillScanned = new Set<string>();
  private readonly backfillTried = new Set<string>();

  constructor(
    private readonly ports: SelfAgentSyncPorts,
    private readonly localHistory: (sessionId: string, all: boolean) => Promise<CanonicalMessage[]>,
  ) {}

  private now() {
    return this.ports.now?.() ?? Date.now();
  }

  /**
   * Requests whose images never reached the cloud copy (it went up without them): the images are
   * uploaded once and named for that cloud message. A cloud copy counts when it carries the request's
   * canonical-history id and client id. Each session is looked at once per page (and again when it
   * changes), each message tried once per page.
   */
  async run(
    token: string,
    sessions: readonly CanonicalSession[],
    changedSessions: readonly CanonicalSession[],
    conversationOf: (sessionId: string) => WireConversation | null,
    local: Map<string, CanonicalMessage[]>,
    ledger: Ledger,
  ): Promise<boolean> {
    if (!this.ports.uploadAttachments || !this.ports.restoreMissingImages) return false;
    const account = this.ports.accountId;
    const changedIds = new Set(changedSessions.map((s) => s.id));
    let done = false;
    for (const s of sessions) {
      const c = conversationOf(s.id);
      if (c?.kind !== "ai" || (this.backfillScanned.has(s.id) && !changedIds.has(s.id))) continue;
      this.backfillScanned.add(s.id);
      const messages = local.get(s.id) ?? (await this.localHistory(s.id, false));
      const candidates = messages.filter((m) => {
        if (
          m.senderRole !== "user" ||
          this.backfillTried.has(`${account}:${m.id}`) ||
          ledger[ledgerKeys.imageBackfill(m.id)]?.cloudMessageId
        )
          return false;
        const c =
          m.content && typeof m.content === "object" && !Array.isArray(m.content)
            ? (m.content as Record<string, unknown>)
            : {};
        const files = Array.isArray(c.attachments) ? (c.attachments as unknown[]) : [];
        return (
          files.length > 0 &&
          files.every((a) => {
            const r = a && typeof a === "object" ? (a as Record<string, unknown>) : {};
            const image = r.kind === "image" || (typeof r.mimeType === "string" && r.mimeType.startsWith("image/"));
            return image && typeof r.localPath === "string" && r.localPath.trim() !== "" && !r.attachmentId;
          })
        );
      });
      if (candidates.length === 0) continue;
      const cached: WireMessage[] = [];
      let after = Math.max(0, (c.latest_message_sequence ?? 0) - BACKFILL_PAGES * BACKFILL_PAGE);
      for (let n = 0; n < BACKFILL_PAGES; n += 1) {
        const page = await this.ports.invoke<{
          messages?: WireMessage[];
          nextAfterSequence?: number;
          hasMore?: boolean;
        } | null>("desktop_chat_sync_messages_page", {
          accountId: account,
          conversationId: c.id,
          afterSequence: after,
          limit: BACKFILL_PAGE,
        });
        cached.push(...(page?.messages ?? []));
        const next = Number(page?.nextAfterSequence ?? after);
        if (!page?.hasMore || next <= after) break;
        after = next;
      }
      for (const m of candidates) {
        this.backfillTried.add(`${account}:${m.id}`);
        const remote = cached.find(
          (r) =>
            r.content?.canonical_history?.local_message_id === m.id &&
            r.client_message_id === clientIds.request(s.id, m.id),
        );
        if (!remote) continue;
        const key = ledgerKeys.imageBackfill(m.id);
        let uploaded = ledger[key]?.uploadedAttachments ?? [];
        if (uploaded.length === 0) {
          const files = (m.content as Record<string, unknown>).attachments as unknown[];
          uploaded = await this.ports.uploadAttachments(token, files);
          if (uploaded.length === 0) continue;
          ledger[key] = { cloudMessageId: null, syncedAtMs: this.now(), uploadedAttachments: uploaded };
        }
        await this.ports.restoreMissingImages(token, c.id, remote.id, {
          images: uploaded.map((a) => ({ attachment_id: a.attachmentId, name: a.name })),
        });
        ledger[key] = { cloudMessageId: remote.id, syncedAtMs: this.now(), uploadedAttachments: uploaded };
        done = true;
      }
    }
    return done;
  }
}
