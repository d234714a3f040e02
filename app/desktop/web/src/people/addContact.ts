// The "Add contact" form of the popover and of the contacts page: its
// search, preview badge, submit button and status line.
import { lookupFailureText, type ProfileLookup } from "./contactsStore";
import { parseTamsuId } from "./tamsuId";

export interface AddContactState {
  searching: boolean;
  sending: boolean;
  preview: ProfileLookup | null;
  lookupError: string | null;
  sendError: string | null;
  sent: boolean;
  asked: ReadonlySet<string>;
}

export const emptyAddContact = (): AddContactState => ({
  searching: false,
  sending: false,
  preview: null,
  lookupError: null,
  sendError: null,
  sent: false,
  asked: new Set(),
});

export type SearchStep = { ok: true; tamsuId: string } | { ok: false; error: string };

export function searchStep(input: string, signedIn: boolean): SearchStep {
  const tamsuId = parseTamsuId(input);
  if (!tamsuId) return { ok: false, error: "Enter a nine-digit Tamsu ID." };
  if (!signedIn) return { ok: false, error: "Account is not ready yet." };
  return { ok: true, tamsuId };
}

export async function runSearch(
  state: AddContactState,
  input: string,
  signedIn: boolean,
  lookup: (id: string) => Promise<ProfileLookup>,
  page = false,
): Promise<AddContactState> {
  const step = searchStep(input, signedIn);
  if (!step.ok) return { ...state, preview: null, lookupError: step.error, sent: false };
  try {
    return {
      ...state,
      searching: false,
      preview: await lookup(step.tamsuId),
      lookupError: null,
      sendError: null,
      sent: false,
    };
  } catch (error) {
    return { ...state, searching: false, preview: null, lookupError: lookupFailureText(error, page), sent: false };
  }
}

export function previewBadge(p: ProfileLookup, page = false): string | null {
  if (p.isSelf) return "That's you";
  if (p.isContact) return page ? "Already added" : "Already in contacts";
  if (p.isRequestPending) return "Request pending";
  return null;
}

export const previewName = (p: ProfileLookup) => p.displayName || "Tamsu user";

/** The form as the contact list now stands: a previewed person who has become a contact is no longer pending. */
export function withContacts(state: AddContactState, contactAccountIds: ReadonlySet<string>): AddContactState {
  const p = state.preview;
  if (!p || p.isContact || !contactAccountIds.has(p.accountId)) return state;
  const asked = new Set(state.asked);
  asked.delete(p.accountId);
  return { ...state, preview: { ...p, isContact: true, isRequestPending: false }, sent: false, asked };
}

export function requestPending(state: AddContactState): boolean {
  const p = state.preview;
  return !!p && (p.isRequestPending || state.asked.has(p.accountId));
}

/** Whether the preview can be asked at all (not oneself, not already a contact, not pending). */
export function canSend(state: AddContactState): boolean {
  const p = state.preview;
  return !!p && !p.isSelf && !p.isContact && !requestPending(state) && !state.sending;
}

/** The refusal before sending, or null. */
export function sendRefusal(state: AddContactState, ownAccountId: string | null): string | null {
  if (!ownAccountId) return "Account is not ready yet — try again in a moment.";
  if (!state.preview?.accountId.startsWith("acct_"))
    return "Contact could not be added. Search by Tamsu ID and try again.";
  return null;
}

export async function runSend(
  state: AddContactState,
  ownAccountId: string | null,
  send: (accountId: string) => Promise<unknown>,
): Promise<AddContactState> {
  if (!canSend(state)) return state;
  const refusal = sendRefusal(state, ownAccountId);
  if (refusal) return { ...state, sendError: refusal };
  const accountId = state.preview!.accountId;
  try {
    await send(accountId);
    return { ...state, sending: false, sent: true, sendError: null, asked: new Set([...state.asked, accountId]) };
  } catch (error) {
    return {
      ...state,
      sending: false,
      sendError: error instanceof Error && error.message ? error.message : "Unable to send contact request.",
    };
  }
}

export function submitLabel(state: AddContactState): string {
  if (state.preview) {
    if (requestPending(state)) return "Request pending";
    if (state.sending) return "Sending…";
    return "Send request";
  }
  return state.searching ? "Searching…" : "Search";
}

export function statusLine(state: AddContactState): string {
  if (state.sent) return "Request sent. Track it under Sent invites while they review it.";
  if (state.preview && requestPending(state))
    return "Request pending. Track it under Sent invites while they review it.";
  if (state.lookupError) return state.lookupError;
  if (state.sendError) return state.sendError;
  if (state.preview) return "Tap Add to send a contact request.";
  return "Enter a Tamsu ID, then Search to preview the profile.";
}
