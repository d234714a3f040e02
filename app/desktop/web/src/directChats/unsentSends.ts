// The direct messages of this account that are not in the cloud and that no
// outbox sends: those stored as sending while their files go up, and those
// that failed for good, kept in the back end's store (written at once, where
// the page's local storage may lose the last second to a crash) so that a
// restart shows them again, failed with Retry. One still sending when the
// window starts was cut off by the window's end.
import { dropUnsentRecords, keepUnsentRecord, unsentRecords } from "../sync/unsentRecords";
import type { PreparedAttachment, VoiceMessage } from "../envelopes/records";
import type { RowAttachment } from "../transcript/types";

export interface UnsentSend {
  conversationId: string;
  clientMessageId: string;
  agentChat: boolean;
  // The text the row shows.
  text: string;
  atMs: number;
  state: "sending" | "failed";
  error: string | null;
  // The user's files as the row shows them, with their local paths until the cloud has them.
  files: RowAttachment[];
  // What goes to the cloud, once known: the peer, the body (text or envelope), the session and the uploaded files.
  post: {
    peer: string;
    body: string;
    session: string | null;
    attachments: PreparedAttachment[];
    voice: VoiceMessage | null;
  } | null;
}

const isUnsent = (u: Partial<UnsentSend> | null): u is UnsentSend =>
  !!u &&
  typeof u.conversationId === "string" &&
  typeof u.clientMessageId === "string" &&
  typeof u.text === "string" &&
  typeof u.atMs === "number" &&
  (u.state === "sending" || u.state === "failed") &&
  Array.isArray(u.files);

/** What an earlier window kept; nothing when the back end cannot say. */
export async function unsentSends(accountId: string): Promise<UnsentSend[]> {
  return (await unsentRecords(accountId)).map((r) => r as Partial<UnsentSend>).filter(isUnsent);
}

// A file as the stored row keeps it: no preview (a data address may be large), the rest as it was.
function storedFile({ previewUrl: _preview, ...file }: RowAttachment): RowAttachment {
  return file;
}

/** Keeps the message in the account's store (replacing what was kept of it); resolves once it is written. */
export async function keepUnsent(accountId: string, send: UnsentSend): Promise<void> {
  const record = { ...send, files: send.files.map(storedFile) };
  await keepUnsentRecord(accountId, send.clientMessageId, record, "cloud-direct-chat");
}

export function dropUnsent(accountId: string, clientMessageIds: readonly string[]): void {
  dropUnsentRecords(accountId, clientMessageIds);
}
