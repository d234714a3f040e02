// Problem reports to the support team: the "Send a report" dialog and the
// card under a support answer that proposes a report for approval.
import { useEffect, useRef, useState } from "react";
import { proposalSubmissionId, type ReportCategory, type ReportDraftProposal } from "./reportProposal";
import { Signal, useStore, type Readable } from "../shared/store";
import { useEscapeLayer } from "../shared/escape";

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

const CATEGORY_LABELS: Record<ReportCategory, string> = { issue: "Issue", question: "Question", feedback: "Feedback" };

function newSubmissionId(): string {
  try {
    if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return `desktop:${crypto.randomUUID()}`;
  } catch {
    // Fall through.
  }
  return `desktop:${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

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

export function ReportDialog(props: { sessionId?: string | null; submit: SubmitReport; onClose(): void; appVersion?: string }) {
  const [stage, setStage] = useState<"draft" | "review" | "sent">("draft");
  const [category, setCategory] = useState<ReportCategory>("issue");
  const [subject, setSubject] = useState("");
  const [description, setDescription] = useState("");
  const [includeDiagnostics, setIncludeDiagnostics] = useState(false);
  const [permission, setPermission] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  useEscapeLayer(() => !sending && props.onClose());
  const [ticketId, setTicketId] = useState("");
  const submissionId = useRef(newSubmissionId());
  const subjectField = useRef<HTMLInputElement>(null);
  useEffect(() => subjectField.current?.focus(), []);

  const send = async () => {
    setError(null);
    let submission: ReportSubmission;
    try {
      submission = buildSubmission(
        { category, subject, description, includeDiagnostics },
        { permission, sessionId: props.sessionId, clientSubmissionId: submissionId.current, appVersion: props.appVersion },
      );
    } catch (e) {
      setError((e as Error).message);
      return;
    }
    setSending(true);
    try {
      setTicketId((await props.submit(submission)).ticketId);
      setStage("sent");
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : "Could not send this report. Try again.");
    } finally {
      setSending(false);
    }
  };

  const title = stage === "sent" ? "Report received" : "Send a report";
  return (
    <div className="tamsu-sheet-backdrop">
      <section className="tamsu-sheet" role="dialog" aria-modal="true" aria-label={title}>
        <header className="tamsu-sheet-head">
          <h2>{title}</h2>
          <button type="button" aria-label="Close support report" disabled={sending} onClick={props.onClose}>
            ×
          </button>
        </header>
        {stage === "draft" && (
          <>
            <p>Describe the request first. Nothing is sent until you review and approve it.</p>
            <label className="tamsu-field">
              <span>Type</span>
              <select value={category} onChange={(e) => setCategory(e.target.value as ReportCategory)}>
                <option value="issue">Issue</option>
                <option value="question">Question</option>
                <option value="feedback">Feedback</option>
              </select>
            </label>
            <label className="tamsu-field">
              <span>Subject</span>
              <input ref={subjectField} required maxLength={160} placeholder="Brief summary" value={subject} onChange={(e) => setSubject(e.target.value)} />
            </label>
            <label className="tamsu-field">
              <span>Details</span>
              <textarea
                required
                maxLength={12000}
                rows={5}
                placeholder="What happened, what did you expect, and how can we reproduce it?"
                value={description}
                onChange={(e) => setDescription(e.target.value)}
              />
            </label>
            <label>
              <input type="checkbox" checked={includeDiagnostics} onChange={(e) => setIncludeDiagnostics(e.target.checked)} />
              Include limited app diagnostics
            </label>
            <p className="tamsu-note">App version, desktop platform, and operating system label only.</p>
            <footer>
              <button type="button" onClick={props.onClose}>Cancel</button>
              {subject.trim() && description.trim() && (
                <button
                  type="button"
                  onClick={() => {
                    setPermission(false);
                    setError(null);
                    setStage("review");
                  }}
                >
                  Review report
                </button>
              )}
            </footer>
          </>
        )}
        {stage === "review" && (
          <>
            <p>Review every item below, then choose whether to allow the report to be sent.</p>
            <dl className="tamsu-review">
              <dt>Type</dt>
              <dd>{CATEGORY_LABELS[category]}</dd>
              <dt>Subject</dt>
              <dd>{subject.trim()}</dd>
              <dt>Details</dt>
              <dd>{description.trim()}</dd>
              <dt>Included</dt>
              <dd>{`Signed-in account identity, support session reference${includeDiagnostics ? ", and limited app diagnostics" : ""}.`}</dd>
            </dl>
            <p className="tamsu-note">No chat transcript, files, provider credentials, or unrelated conversations are included.</p>
            <label>
              <input type="checkbox" checked={permission} onChange={(e) => setPermission(e.target.checked)} />I allow Tamsu to send the report shown above to Tamsu Support.
            </label>
            {error && <p role="alert" className="tamsu-error">{error}</p>}
            <footer>
              <button type="button" disabled={sending} onClick={() => setStage("draft")}>Back</button>
              <button type="button" disabled={!permission || sending} onClick={() => void send()}>
                {sending ? "Sending…" : "Allow and send"}
              </button>
            </footer>
          </>
        )}
        {stage === "sent" && (
          <>
            <p>Tamsu Support can now follow up using your signed-in account email.</p>
            <p>Your report was saved and queued for delivery.</p>
            <p>Reference: {ticketId}</p>
            <footer>
              <button type="button" onClick={props.onClose}>Done</button>
            </footer>
          </>
        )}
      </section>
    </div>
  );
}

type CardStage = { stage: "checking" } | { stage: "pending" } | { stage: "sending" } | { stage: "sent"; ticketId: string } | { stage: "lookup-error" } | { stage: "error"; message: string };

// Per account and page: what each proposal's submission id has come to.
export class SupportReportStore implements Readable<number> {
  private records = new Map<string, CardStage>();
  private sends = new Map<string, Promise<void>>();
  private lookups = new Map<string, Promise<void>>();
  private readonly changed = new Signal();
  readonly getSnapshot = this.changed.getSnapshot;
  constructor(private submit: SubmitReport, private lookupReport: LookupReport) {}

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

export function ReportProposalCard({ store, sessionId, proposal }: { store: SupportReportStore; sessionId: string; proposal: ReportDraftProposal }) {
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
        <button type="button" onClick={() => void store.lookup(id, true)}>Retry status</button>
      </div>
    );
  if (record.stage === "sent") return <p className="tamsu-report-card">Sent to Tamsu maintainers. Reference: {record.ticketId}</p>;
  if (declined)
    return (
      <div className="tamsu-report-card">
        <p>Not sent.</p>
        <button type="button" onClick={() => setDeclined(false)}>Review again</button>
      </div>
    );
  const approve = () =>
    void store.send(
      id,
      buildSubmission({ ...proposal, includeDiagnostics: false }, { permission: true, sessionId, clientSubmissionId: id }),
    );
  return (
    <div className="tamsu-report-card">
      <h4>Send this to Tamsu maintainers?</h4>
      <p>
        <strong>{proposal.subject}</strong> · {CATEGORY_LABELS[proposal.category]}
      </p>
      <p className="tamsu-note">
        Approval sends only this draft, your signed-in account identity, and this support-session reference. Chat history, files, diagnostics, and provider credentials stay private.
      </p>
      {record.stage === "error" && <p role="alert" className="tamsu-error">{record.message || "The report could not be sent. Try again."}</p>}
      <button type="button" disabled={record.stage === "sending"} onClick={() => setDeclined(true)}>Decline</button>
      <button type="button" disabled={record.stage === "sending"} onClick={approve}>
        {record.stage === "sending" ? "Sending…" : "Approve and send"}
      </button>
    </div>
  );
}
