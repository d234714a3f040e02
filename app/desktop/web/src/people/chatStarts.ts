// Which conversation a contact's "Message" opens: the support chat for the
// support agent, else the direct cloud conversation with that account.
import type { DirectoryEntry } from "./directory";
import { SUPPORT_ACCOUNT_ID } from "../support/supportConversation";

export const personChatKey = (accountId: string) => `cloud:conversation:${encodeURIComponent(accountId.trim())}:person`;
export const agentChatKey = (accountId: string) => `cloud:conversation:${encodeURIComponent(accountId.trim())}:agent`;

export function chatKeyOf(entry: Pick<DirectoryEntry, "accountId" | "support">): string {
  return entry.support ? agentChatKey(entry.accountId || SUPPORT_ACCOUNT_ID) : personChatKey(entry.accountId);
}

export function supportLoadingText(name: string | null | undefined): string {
  return `${name || "Tamsu Support"} is still loading. Try again.`;
}
