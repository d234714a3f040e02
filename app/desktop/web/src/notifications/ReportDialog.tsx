// The "Send a report" dialog of the support conversation, read when it is
// first opened.
import { useEffect, useRef, useState } from "react";
import type { ReportCategory } from "./reportProposal";
import { buildSubmission, CATEGORY_LABELS, type ReportSubmission, type SubmitReport } from "./ReportProposalCard";
import { useEscapeLayer } from "../shared/escape";

function newSubmissionId(): string {
  try {
    if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function")
      return `desktop:${crypto.randomUUID()}`;
  } catch {
    // Fall through.
  }
  return `desktop:${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

export function ReportDialog(props: {
  sessionId?: string | null;
  submit: SubmitReport;
  onClose(): void;
  appVersion?: string;
}) {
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
        {
          permission,
          sessionId: props.sessionId,
          clientSubmissionId: submissionId.current,
          appVersion: props.appVersion,
        },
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
              <input
                ref={subjectField}
                required
                maxLength={160}
                placeholder="Brief summary"
                value={subject}
                onChange={(e) => setSubject(e.target.value)}
              />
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
              <input
                type="checkbox"
                checked={includeDiagnostics}
                onChange={(e) => setIncludeDiagnostics(e.target.checked)}
              />
              Include limited app diagnostics
            </label>
            <p className="tamsu-note">App version, desktop platform, and operating system label only.</p>
            <footer>
              <button type="button" onClick={props.onClose}>
                Cancel
              </button>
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
            <p className="tamsu-note">
              No chat transcript, files, provider credentials, or unrelated conversations are included.
            </p>
            <label>
              <input type="checkbox" checked={permission} onChange={(e) => setPermission(e.target.checked)} />I allow
              Tamsu to send the report shown above to Tamsu Support.
            </label>
            {error && (
              <p role="alert" className="tamsu-error">
                {error}
              </p>
            )}
            <footer>
              <button type="button" disabled={sending} onClick={() => setStage("draft")}>
                Back
              </button>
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
              <button type="button" onClick={props.onClose}>
                Done
              </button>
            </footer>
          </>
        )}
      </section>
    </div>
  );
}
