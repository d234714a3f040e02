// Report proposals that the support agent writes into its answers: a tagged
// JSON block, a report written under a heading, or a request it describes.

export type ReportCategory = "issue" | "question" | "feedback";

export interface ReportDraftProposal {
  category: ReportCategory;
  subject: string;
  description: string;
}

export interface ReportProposalResult {
  proposal: ReportDraftProposal | null;
  text: string;
}

const OPEN_TAG = "<tamsu-support-report>";
const TAGGED = /<tamsu-support-report>([\s\S]*?)<\/tamsu-support-report>/i;
const DRAFTED = "I drafted this support request. Review it below before anything is sent.";

function squeezeBreaks(text: string): string {
  return text.replace(/\n{3,}/g, "\n\n").trim();
}

function withoutFence(text: string): string {
  const fenced = /^```(?:json)?\s*\n?([\s\S]*?)\n?```$/i.exec(text.trim());
  return (fenced ? fenced[1] : text).trim();
}

function finish(category: unknown, subject: unknown, description: unknown): ReportDraftProposal | null {
  const s = typeof subject === "string" ? subject.trim() : "";
  const d = typeof description === "string" ? description.trim() : "";
  if (!s || !d) return null;
  const c: ReportCategory = category === "question" || category === "feedback" ? category : "issue";
  return { category: c, subject: s.slice(0, 160), description: d.slice(0, 12000) };
}

function fromTaggedBlock(answer: string): ReportProposalResult | null {
  const match = TAGGED.exec(answer);
  if (!match) return null;
  try {
    const value = JSON.parse(withoutFence(match[1])) as Record<string, unknown>;
    const proposal =
      value && typeof value === "object" ? finish(value.category, value.subject, value.description) : null;
    if (!proposal) return null;
    return { proposal, text: squeezeBreaks(answer.replace(match[0], "")) };
  } catch {
    return null;
  }
}

const HEADING = /^#{1,6}[ \t]+(?:test[ \t]+)?(?:issue[ \t]+ticket|support[ \t]+report)[ \t]*:?[ \t]*$/im;
const BOLD_LABEL = /\*\*[^*\n]+?:\*\*|\*\*[^*\n]+?\*\*:/;

function labelled(answer: string, labels: string[]): { index: number; after: number } | null {
  const pattern = new RegExp(`\\*\\*(?:${labels.join("|")}):\\*\\*|\\*\\*(?:${labels.join("|")})\\*\\*:`, "i");
  const match = pattern.exec(answer);
  return match ? { index: match.index, after: match.index + match[0].length } : null;
}

function fromHeading(answer: string): ReportProposalResult | null {
  if (!HEADING.test(answer)) return null;
  const title = labelled(answer, ["Title", "Subject"]);
  const described = labelled(answer, ["Description"]);
  if (!title || !described) return null;
  let subject = answer.slice(title.after);
  const next = BOLD_LABEL.exec(subject);
  const blank = /\n[ \t]*\n/.exec(subject);
  const ends = [next?.index, blank?.index].filter((n): n is number => typeof n === "number");
  if (ends.length) subject = subject.slice(0, Math.min(...ends));
  const paragraphs = answer.slice(described.after).split(/\n[ \t]*\n/);
  if (paragraphs.length > 1 && /^\s*to submit this/i.test(paragraphs[paragraphs.length - 1])) paragraphs.pop();
  const proposal = finish("issue", subject.replace(/\s+/g, " "), paragraphs.join("\n\n"));
  return proposal ? { proposal, text: answer.trim() } : null;
}

const MENTIONS_TICKET = /\b(?:support|issue)\s+(?:ticket|report)s?\b/i;
const MENTIONS_ROUTE = /maintainers?|support form|\bsend\b|\bsubmit\b/i;
const SPEAKS_OF_DRAFT = /clearer version|\bdraft|feedback|rephras|restat|rewrit|suggestion/i;
const CANNOT =
  /\b(?:can(?:no|')t|cannot|can not|unable to|not able to)\s+(?:directly\s+)?(?:create|submit|send|file|open)\b/i;

function firstQuotedBlock(answer: string): string | null {
  const lines = answer.split("\n");
  const start = lines.findIndex((line) => /^\s*>/.test(line));
  if (start < 0) return null;
  const block: string[] = [];
  for (let i = start; i < lines.length && /^\s*>/.test(lines[i]); i += 1) block.push(lines[i].replace(/^\s*>\s?/, ""));
  const text = block
    .join("\n")
    .trim()
    .replace(/^[*_]+/, "")
    .replace(/[*_]+$/, "")
    .trim();
  return text || null;
}

function subjectOf(description: string): string {
  const sentence = /^[\s\S]*?[.!?](?=\s|$)/.exec(description)?.[0] ?? description;
  let subject = sentence.split(/,\s+(?:as|because|since|whereas|which|while)\b/i)[0];
  subject = subject
    .replace(/^\s*please\s+/i, "")
    .trim()
    .replace(/[.!?]+$/, "")
    .trim();
  return subject.charAt(0).toUpperCase() + subject.slice(1);
}

function fromDescribedRequest(answer: string): ReportProposalResult | null {
  if (!MENTIONS_TICKET.test(answer) || !MENTIONS_ROUTE.test(answer)) return null;
  if (!SPEAKS_OF_DRAFT.test(answer) && !CANNOT.test(answer)) return null;
  const quoted =
    firstQuotedBlock(answer) ??
    /to (?:send|submit)\b[^"\u201C\n]*["\u201C]([^"\u201D]+)["\u201D][^.\n]*?\bto a (?:human )?maintainer/i
      .exec(answer)?.[1]
      ?.trim() ??
    null;
  if (!quoted) return null;
  const category = /feedback|suggestion/i.test(answer) ? "feedback" : "issue";
  const proposal = finish(category, subjectOf(quoted), quoted);
  if (!proposal) return null;
  const paragraphs = answer.trim().split(/\n[ \t]*\n/);
  while (
    paragraphs.length &&
    (CANNOT.test(paragraphs[paragraphs.length - 1]) || /support form/i.test(paragraphs[paragraphs.length - 1]))
  ) {
    paragraphs.pop();
  }
  const text = paragraphs.join("\n\n").trim();
  return { proposal, text: text || DRAFTED };
}

export function findReportProposal(answer: string): ReportProposalResult {
  const found = fromTaggedBlock(answer) ?? fromHeading(answer) ?? fromDescribedRequest(answer);
  if (found) return found;
  const at = answer.toLowerCase().indexOf(OPEN_TAG);
  return { proposal: null, text: at >= 0 ? answer.slice(0, at).trimEnd() : answer };
}

// The 32-bit FNV-1a hash of the UTF-8 bytes, as eight lowercase hex digits.
export function fnv1aHex(text: string): string {
  let hash = 0x811c9dc5;
  for (const byte of new TextEncoder().encode(text)) {
    hash ^= byte;
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash.toString(16).padStart(8, "0");
}

export function proposalSubmissionId(sessionId: string, proposal: ReportDraftProposal): string {
  const key = JSON.stringify([
    sessionId.trim(),
    proposal.category,
    proposal.subject.trim(),
    proposal.description.trim(),
  ]);
  return `desktop:model-proposal:${fnv1aHex(key)}`;
}
