// The group messages of this account stored as sending while their files go up, kept by the back end until
// the message goes out (written before the upload starts): one still kept when a window starts was cut off by
// the end of an earlier one.
import { dropUnsentRecords, keepUnsentRecord, unsentRecords } from "../sync/unsentRecords";

export interface HeldSend {
  id: string;
  sessionId: string;
  createdAtMs: number;
}

const isHeld = (h: Partial<HeldSend> | null): h is HeldSend =>
  !!h && typeof h.id === "string" && typeof h.sessionId === "string" && typeof h.createdAtMs === "number";

// Where an earlier version kept them: read once more, then gone.
const legacyKey = (accountId: string) => `tamsu.cloud.groupHeldSends.v1:${accountId}`;

function takeLegacy(accountId: string): unknown[] {
  try {
    const list: unknown = JSON.parse(localStorage.getItem(legacyKey(accountId)) ?? "[]");
    localStorage.removeItem(legacyKey(accountId));
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

/** What earlier windows held and never sent, the oldest first. */
export async function heldSends(accountId: string): Promise<HeldSend[]> {
  const kept = [...takeLegacy(accountId), ...(await unsentRecords(accountId))];
  return kept.map((h) => h as Partial<HeldSend> | null).filter(isHeld);
}

/** Resolves once the back end has it. */
export function keepHeld(accountId: string, held: HeldSend): Promise<void> {
  return keepUnsentRecord(accountId, held.id, held, "cloud-group");
}

export function dropHeld(accountId: string, id: string): void {
  dropUnsentRecords(accountId, [id]);
}
