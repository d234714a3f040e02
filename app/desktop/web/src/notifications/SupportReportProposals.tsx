// The support conversation's answers with the report proposals the support
// agent wrote into them: the answer shown without its proposal block and,
// under it, the card that sends the proposal once the user approves it; and
// what its empty transcript says.
import { useMemo, type ReactNode } from "react";
import {
  AnswerDecoratorContext,
  EmptyTranscriptContext,
  type AnswerDecorator,
  type TranscriptWrapperProps,
} from "../window/conversationPieces";
import { useCurrentAccount } from "../window/currentAccount";
import { isSupportConversation } from "../support/supportConversation";
import { ReportProposalCard, SupportReportStore } from "./ReportProposalCard";
import { findReportProposal } from "./reportProposal";
import { supportTickets } from "./SupportReportButton";
import type { CloudApiClient } from "../cloud/api";

// One store per account and client, so a sent proposal stays sent across
// conversations and re-openings without a second lookup.
// Same for every window: the cloud's record of the account's proposals, by client.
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
      const after: ReactNode = found.proposal ? (
        <ReportProposalCard store={store} sessionId={sessionId} proposal={found.proposal} />
      ) : undefined;
      return { text: found.text, after };
    };
  }, [support, client, accountId, sessionId]);
  if (!support) return <>{children}</>;
  const page = (
    <EmptyTranscriptContext.Provider value={SUPPORT_PLACEHOLDER}>{children}</EmptyTranscriptContext.Provider>
  );
  if (!decorate) return page;
  return <AnswerDecoratorContext.Provider value={decorate}>{page}</AnswerDecoratorContext.Provider>;
}

const SUPPORT_PLACEHOLDER = (
  <div className="tamsu-empty">
    <h3>Tamsu Support</h3>
    <p>Ask a product question in this chat, or use Send report above to contact the Tamsu team.</p>
  </div>
);
