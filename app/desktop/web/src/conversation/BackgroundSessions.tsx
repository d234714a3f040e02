// The background agent sessions an answer started, one row each under the
// answer: the session's title, its status as this window last saw it, and
// the button that opens it beside the conversation.
import { useStore } from "../shared/store";
import { backgroundSessions, type BackgroundSessionRecord } from "../activity/taskProjection";
import type { TurnView } from "../transcript/types";
import { subsessionStatusLabel } from "../turns/subsessions";
import { useWindowState } from "../window/windowState";

export interface BackgroundSessionTarget {
  sessionId: string;
  title: string;
}

function BackgroundSessionRow({
  session,
  onOpen,
}: {
  session: BackgroundSessionRecord;
  onOpen?: (session: BackgroundSessionTarget) => void;
}) {
  const view = useStore(useWindowState().subsessions, (views) => views.get(session.sessionId) ?? null);
  const title = session.title || "Agent session";
  const line = view?.stopping
    ? "Stopping…"
    : view?.unavailable
      ? "Sync unavailable"
      : `Status: ${subsessionStatusLabel(view?.status ?? session.status)}`;
  return (
    <div
      className="tamsu-background-session"
      role="group"
      aria-label="Background session"
      title={view?.unavailable ?? undefined}
    >
      <span className="tamsu-pill">Agent</span>
      <strong className="tamsu-background-session-title">{title}</strong>
      <span className="tamsu-background-session-status">{line}</span>
      {onOpen ? (
        <button
          type="button"
          aria-label={`Open background agent session: ${title}`}
          onClick={() => onOpen({ sessionId: session.sessionId, title: session.title })}
        >
          Open
        </button>
      ) : null}
    </div>
  );
}

export function BackgroundSessions({
  turn,
  onOpen,
}: {
  turn: TurnView;
  onOpen?: (session: BackgroundSessionTarget) => void;
}) {
  const sessions = backgroundSessions(turn);
  if (sessions.length === 0) return null;
  return (
    <>
      {sessions.map((s) => (
        <BackgroundSessionRow key={s.sessionId} session={s} onOpen={onOpen} />
      ))}
    </>
  );
}
