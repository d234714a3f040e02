// The group messages of this account stored as sending while their files go up, kept in local storage
// until the message goes out: one still listed when the window starts was cut off by the window's end.

export interface HeldSend {
  id: string;
  sessionId: string;
  createdAtMs: number;
}

const key = (accountId: string) => `tamsu.cloud.groupHeldSends.v1:${accountId}`;

export function heldSends(accountId: string): HeldSend[] {
  try {
    const list: unknown = JSON.parse(localStorage.getItem(key(accountId)) ?? "[]");
    return Array.isArray(list)
      ? list.filter(
          (h): h is HeldSend =>
            !!h && typeof h.id === "string" && typeof h.sessionId === "string" && typeof h.createdAtMs === "number",
        )
      : [];
  } catch {
    return [];
  }
}

function write(accountId: string, list: HeldSend[]) {
  try {
    if (list.length) localStorage.setItem(key(accountId), JSON.stringify(list));
    else localStorage.removeItem(key(accountId));
  } catch {
    // Storage may be full or refused: the message is still stored as sending.
  }
}

export function keepHeld(accountId: string, held: HeldSend): void {
  write(accountId, [...heldSends(accountId).filter((h) => h.id !== held.id), held]);
}

export function dropHeld(accountId: string, id: string): void {
  const list = heldSends(accountId);
  if (list.some((h) => h.id === id))
    write(
      accountId,
      list.filter((h) => h.id !== id),
    );
}
