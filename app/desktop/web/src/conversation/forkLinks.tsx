// Forks on the conversation page: the header's link to the source session,
// the divider after the inherited rows, and on agent answers the fork
// button and the list of forks made from that answer.
import { useState } from "react";
import type { TranscriptRow } from "../transcript/types";
import { useEscapeLayer } from "../shared/escape";

export interface ForkSummary {
  id: string;
  title: string;
  updatedAtLabel: string;
}

export interface ForkLinks {
  // The session this one was forked from, when it is a fork.
  source: { id: string; title: string } | null;
  // The forks made from a message of this session.
  forksOf(row: TranscriptRow): ForkSummary[];
  open(sessionId: string): void;
}

/** The index of the last row a fork inherited from its source, or -1. */
export function forkBoundaryIndex(rows: readonly TranscriptRow[]): number {
  for (let at = rows.length - 1; at >= 0; at -= 1) if (rows[at].isForkSnapshot) return at;
  return -1;
}

const sourceTitle = (links: ForkLinks) => links.source?.title || "previous session";

export function ForkSourceLink({ links }: { links: ForkLinks }) {
  if (!links.source) return null;
  const title = sourceTitle(links);
  return (
    <button
      type="button"
      className="tamsu-fork-source"
      title={`Forked from "${title}" — open the source session`}
      aria-label={`Open source session ${title}`}
      onClick={() => links.open(links.source!.id)}
    >
      Forked from {title}
    </button>
  );
}

export function ForkBoundary({ links }: { links: ForkLinks }) {
  if (!links.source) return null;
  return (
    <button
      type="button"
      className="tamsu-fork-boundary"
      title={`Open the source conversation (${sourceTitle(links)})`}
      onClick={() => links.open(links.source!.id)}
    >
      Forked from conversation
    </button>
  );
}

export function RowForks({
  row,
  links,
  onFork,
}: {
  row: TranscriptRow;
  links: ForkLinks;
  onFork: (() => void) | null;
}) {
  const [open, setOpen] = useState(false);
  useEscapeLayer(() => setOpen(false), open);
  const forks = links.forksOf(row);
  if (!onFork && forks.length === 0) return null;
  return (
    <div className="tamsu-row-forks">
      {onFork && (
        <button
          type="button"
          title="Fork from here — new session continues this thread"
          aria-label="Fork this conversation from here"
          onClick={onFork}
        >
          Fork
        </button>
      )}
      {forks.length > 0 && (
        <>
          <button type="button" aria-expanded={open} onClick={() => setOpen(!open)}>
            {forks.length} {forks.length === 1 ? "fork" : "forks"} of this message
          </button>
          {open && (
            <div role="menu">
              {forks.map((fork) => (
                <button
                  key={fork.id}
                  type="button"
                  role="menuitem"
                  onClick={() => (setOpen(false), links.open(fork.id))}
                >
                  {fork.title || "Untitled fork"} <time>{fork.updatedAtLabel}</time>
                </button>
              ))}
            </div>
          )}
        </>
      )}
    </div>
  );
}
