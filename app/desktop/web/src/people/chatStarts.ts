// The keys of a contact's direct cloud conversations (as a person and with
// their agent) and the support chat's loading notice.
export const personChatKey = (accountId: string) => `cloud:conversation:${encodeURIComponent(accountId.trim())}:person`;
export const agentChatKey = (accountId: string) => `cloud:conversation:${encodeURIComponent(accountId.trim())}:agent`;

export function supportLoadingText(name: string | null | undefined): string {
  return `${name || "Tamsu Support"} is still loading. Try again.`;
}
