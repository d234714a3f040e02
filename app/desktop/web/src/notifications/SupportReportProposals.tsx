// The support conversation's answers with the report proposals the support
// agent wrote into them: the answer shown without its proposal block and,
// under it, the card that sends the proposal once the user approves it.
import { useMemo, type ReactNode } from "react";
import { AnswerDecoratorContext, type AnswerDecorator, type TranscriptWrapperProps } from "../app/conversationPieces";
import { useCurrentAccount } from "../app/currentAccount";
import { isSupportConversation } from "../support/supportConversation";
import { ReportProposalCard, SupportReportStore } from "./ReportDialog";
import { findReportProposal } from "./reportProposal";
import { supportTickets } from "./SupportReportButton";
import type { CloudApiClient } from "../cloud/api";

// One store per account and client, so a sent proposal stays sent across
// conversations and re-openings without a second lookup.
const stores = new WeakMap<CloudApiClient, Map<string, SupportReportStore>>();

function storeFor(client: CloudApiClient, accountId: string): SupportReportStore {
  let byAccount = stores.get(client);
  if (!byAccount) stores.set(client, (byAccount = new Map()));
  let store = byAccount.get(accountId);
  if (!store) {
    const { submit, lookup } = supportTickets(client, accountId);
    byAccount.set(accountId, (store = new SupportReportStore(submit, lookup)));
  }
  return store;
}

export function SupportReportProposals({ conversation, children }: TranscriptWrapperProps) {
  const { account, state } = useCurrentAccount();
  const accountId = state?.account?.accountId;
  const support = isSupportConversation(conversation);
  const sessionId = conversation.canonicalSessionId ?? conversation.id;
  const client = account?.client;
  const decorate = useMemo<AnswerDecorator | null>(() => {
    if (!support || !client || typeof accountId !== "string") return null;
    const store = storeFor(client, accountId);
    return (text) => {
      const found = findReportProposal(text);
      const after: ReactNode = found.proposal ? <ReportProposalCard store={store} sessionId={sessionId} proposal={found.proposal} /> : undefined;
      return { text: found.text, after };
    };
  }, [support, client, accountId, sessionId]);
  if (!decorate) return <>{children}</>;
  return <AnswerDecoratorContext.Provider value={decorate}>{children}</AnswerDecoratorContext.Provider>;
}
