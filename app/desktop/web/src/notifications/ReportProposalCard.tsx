// Problem reports to the support team: what a report sends, and the card
// under a support answer that proposes a report for approval.
import { useEffect, useState } from "react";
import { proposalSubmissionId, type ReportCategory, type ReportDraftProposal } from "./reportProposal";
import { Signal, useStore, type Readable } from "../shared/store";

export interface ReportSubmission {
  category: ReportCategory;
  subject: string;
  description: string;
  sessionId?: string;
  diagnostics?: { appVersion?: string; platform: "desktop"; osVersion: string };
  consent: { reportSubmission: true; diagnostics: boolean };
  clientSubmissionId: string;
}

export type SubmitReport = (submission: ReportSubmission) => Promise<{ ticketId: string }>;
export type LookupReport = (clientSubmissionId: string) => Promise<{ ticketId: string } | null>;

export const CATEGORY_LABELS: Record<ReportCategory, string> = {
  issue: "Issue",
  question: "Question",
  feedback: "Feedback",
};

export function buildSubmission(
  draft: { category: ReportCategory; subject: string; description: string; includeDiagnostics: boolean },
  options: { permission: boolean; sessionId?: string | null; clientSubmissionId: string; appVersion?: string },
): ReportSubmission {
  if (!options.permission) throw new Error("Permission is required before sending this report.");
  const subject = draft.subject.trim();
  const description = draft.description.trim();
  if (!subject || !description) throw new Error("Add a subject and details before reviewing this report.");
  const submission: ReportSubmission = {
    category: draft.category,
    subject,
    description,
    consent: { reportSubmission: true, diagnostics: draft.includeDiagnostics },
    clientSubmissionId: options.clientSubmissionId,
  };
  if (options.sessionId) submission.sessionId = options.sessionId;
  if (draft.includeDiagnostics) {
    submission.diagnostics = {
      ...(options.appVersion ? { appVersion: options.appVersion } : {}),
      platform: "desktop",
      osVersion: typeof navigator !== "undefined" ? navigator.platform : "",
    };
  }
  return submission;
}

type CardStage =
  | { stage: "checking" }
  | { stage: "pending" }
  | { stage: "sending" }
  | { stage: "sent"; ticketId: string }
  | { stage: "lookup-error" }
  | { stage: "error"; message: string };

// Per account and page: what each proposal's submission id has come to.
export class SupportReportStore implements Readable<number> {
  private records = new Map<string, CardStage>();
  private sends = new Map<string, Promise<void>>();
  private lookups = new Map<string, Promise<void>>();
  private readonly changed = new Signal();
  readonly getSnapshot = this.changed.getSnapshot;
  constructor(
    private submit: SubmitReport,
    private lookupReport: LookupReport,
  ) {}

  readonly subscribe = this.changed.subscribe;

  get(id: string): CardStage | undefined {
    return this.records.get(id);
  }

  private set(id: string, stage: CardStage) {
    this.records.set(id, stage);
    this.changed.notify();
  }

  lookup(id: string, again = false): Promise<void> {
    if (!again && (this.records.has(id) || this.lookups.has(id))) return this.lookups.get(id) ?? Promise.resolve();
    this.set(id, { stage: "checking" });
    const run = this.lookupReport(id).then(
      (found) => this.set(id, found ? { stage: "sent", ticketId: found.ticketId } : { stage: "pending" }),
      () => this.set(id, { stage: "lookup-error" }),
    );
    this.lookups.set(id, run);
    void run.finally(() => this.lookups.delete(id));
    return run;
  }

  send(id: string, submission: ReportSubmission): Promise<void> {
    const running = this.sends.get(id);
    if (running) return running;
    this.set(id, { stage: "sending" });
    const run = this.submit(submission).then(
      ({ ticketId }) => this.set(id, { stage: "sent", ticketId }),
      (error) => this.set(id, { stage: "error", message: error instanceof Error ? error.message : "" }),
    );
    this.sends.set(id, run);
    void run.finally(() => this.sends.delete(id));
    return run;
  }
}

export function ReportProposalCard({
  store,
  sessionId,
  proposal,
}: {
  store: SupportReportStore;
  sessionId: string;
  proposal: ReportDraftProposal;
}) {
  const id = proposalSubmissionId(sessionId, proposal);
  useStore(store);
  const [declined, setDeclined] = useState(false);
  useEffect(() => void store.lookup(id), [store, id]);
  const record = store.get(id) ?? { stage: "checking" };
  if (record.stage === "checking") return <p className="tamsu-report-card">Checking submission status…</p>;
  if (record.stage === "lookup-error")
    return (
      <div className="tamsu-report-card">
        <p>The report status could not be restored. Check your connection and try again.</p>
        <button type="button" onClick={() => void store.lookup(id, true)}>
          Retry status
        </button>
      </div>
    );
  if (record.stage === "sent")
    return <p className="tamsu-report-card">Sent to Tamsu maintainers. Reference: {record.ticketId}</p>;
  if (declined)
    return (
      <div className="tamsu-report-card">
        <p>Not sent.</p>
        <button type="button" onClick={() => setDeclined(false)}>
          Review again
        </button>
      </div>
    );
  const approve = () =>
    void store.send(
      id,
      buildSubmission(
        { ...proposal, includeDiagnostics: false },
        { permission: true, sessionId, clientSubmissionId: id },
      ),
    );
  return (
    <div className="tamsu-report-card">
      <h4>Send this to Tamsu maintainers?</h4>
      <p>
        <strong>{proposal.subject}</strong> · {CATEGORY_LABELS[proposal.category]}
      </p>
      <p className="tamsu-note">
        Approval sends only this draft, your signed-in account identity, and this support-session reference. Chat
        history, files, diagnostics, and provider credentials stay private.
      </p>
      {record.stage === "error" && (
        <p role="alert" className="tamsu-error">
          {record.message || "The report could not be sent. Try again."}
        </p>
      )}
      <button type="button" disabled={record.stage === "sending"} onClick={() => setDeclined(true)}>
        Decline
      </button>
      <button type="button" disabled={record.stage === "sending"} onClick={approve}>
        {record.stage === "sending" ? "Sending…" : "Approve and send"}
      </button>
    </div>
  );
}
