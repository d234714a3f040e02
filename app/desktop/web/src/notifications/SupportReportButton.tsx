// "Send report" beside the support conversation's title: the report dialog,
// sent as a support ticket of the signed-in account.
import { useState } from "react";
import { useCurrentAccount } from "../window/currentAccount";
import type { ConversationPieceProps } from "../window/conversationPieces";
import { invokeDirect, isDesktopShell } from "../bridge/desktop";
import type { CloudApiClient } from "../cloud/api";
import { cloudSessionStore } from "../cloud/sessionStore";
import { ContactsStore } from "../people/contactsStore";
import { isSupportConversation } from "../support/supportConversation";
import type { LookupReport, SubmitReport } from "./ReportProposalCard";
import { viewOnDemand } from "../shared/onDemand";

// The dialog is read when first opened; a hover or focus of its button reads it ahead.
const ReportDialog = viewOnDemand(async () => (await import("./ReportDialog")).ReportDialog);

/** Reports go out as the account's support requests, which its contacts store offers ("Not signed in." without its session). */
export function supportTickets(
  client: CloudApiClient,
  accountId: string,
): { submit: SubmitReport; lookup: LookupReport } {
  const token = async () => {
    const stored = await cloudSessionStore.load().catch(() => null);
    return stored && stored.accountId === accountId ? stored.token : null;
  };
  const contacts = new ContactsStore({ accountId, client, token });
  return {
    submit: async (submission) => {
      const reply = (await contacts.submitSupportRequest({ ...submission })) as { ticketId?: unknown } | undefined;
      if (typeof reply?.ticketId !== "string" || !reply.ticketId)
        throw new Error("Could not send this report. Try again.");
      return { ticketId: reply.ticketId };
    },
    lookup: async (id) => {
      const ticket = (await contacts.getSupportRequest(id)) as { ticketId?: unknown } | null;
      return ticket && typeof ticket.ticketId === "string" ? { ticketId: ticket.ticketId } : null;
    },
  };
}

export function SupportReportButton({ conversation }: ConversationPieceProps) {
  const { account, state } = useCurrentAccount();
  const [open, setOpen] = useState(false);
  const [appVersion, setAppVersion] = useState<string | undefined>(undefined);
  const accountId = state?.account?.accountId;
  if (!account || typeof accountId !== "string" || !isSupportConversation(conversation)) return null;
  const { submit } = supportTickets(account.client, accountId);
  return (
    <>
      <button
        type="button"
        onPointerEnter={ReportDialog.preload}
        onFocus={ReportDialog.preload}
        onClick={() => {
          setOpen(true);
          if (isDesktopShell() && !appVersion)
            void invokeDirect<string>("plugin:app|version").then(
              (v) => setAppVersion(String(v ?? "")),
              () => {},
            );
        }}
      >
        Send report
      </button>
      {open && (
        <ReportDialog
          sessionId={conversation.canonicalSessionId ?? conversation.id}
          submit={submit}
          onClose={() => setOpen(false)}
          appVersion={appVersion}
        />
      )}
    </>
  );
}
