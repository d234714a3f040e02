// Records of messages of an account that are not in the cloud and that no
// outbox sends, kept by the back end beside the outbox under a message's id:
// written at once, where the page's local storage may lose its last writes to
// a crash, so that the next window finds them. Each sender keeps records of
// its own shape and reads only those back.
import { desktopCommand } from "../bridge/commands";

/** The account's kept records, oldest first; none when the back end cannot say. */
export async function unsentRecords(accountId: string): Promise<unknown[]> {
  const kept = await desktopCommand<Array<{ operationId: string; payload: unknown }> | null>(
    "desktop_chat_sync_unsent_list",
    { accountId },
  ).catch(() => null);
  return (kept ?? []).map((k) => k.payload);
}

/** Keeps `record` under `id` (replacing what was kept of it); resolves once it is written or refused. */
export async function keepUnsentRecord(accountId: string, id: string, record: unknown, who: string): Promise<void> {
  await desktopCommand("desktop_chat_sync_unsent_keep", {
    request: { accountId, operationId: id, payload: record },
  }).catch((error) => console.warn(`[${who}] unsent message not kept`, error instanceof Error ? error.message : error));
}

export function dropUnsentRecords(accountId: string, ids: readonly string[]): void {
  for (const operationId of ids)
    void desktopCommand("desktop_chat_sync_unsent_drop", { accountId, operationId }).catch(() => undefined);
}
