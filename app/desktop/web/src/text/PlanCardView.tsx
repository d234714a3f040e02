// A plan card in the transcript: votes or attendance, answered in place, one change at a time.
import { createContext, useMemo, useState } from "react";
import type { PlanCard } from "../transcript/types";
import {
  PlanCardChanges,
  canAnswer,
  confirmOffer,
  confirmedHint,
  initials,
  leadingOption,
  optionShare,
  participantName,
  planAriaLabel,
  planDateLine,
  planGoingLabel,
  planStateLabel,
  planView,
  voterCountLabel,
  type PlanSender,
} from "./planCard";
import { useEscapeLayer } from "../shared/escape";

/** Given by the signed-in workspace: who answers (the cloud account's identity, as cards name their members)
 * and how the answer reaches the cloud. Without it, answers ask to sign in. */
export const PlanCardSenderContext = createContext<{ viewerId: string; send: PlanSender } | null>(null);

export interface PlanCardViewProps {
  card: PlanCard;
  viewerId: string;
  send: PlanSender | null;
}

export function PlanCardView({ card: initial, viewerId, send }: PlanCardViewProps) {
  const [card, setCard] = useState(initial);
  const [error, setError] = useState<string | null>(null);
  const [votersOf, setVotersOf] = useState<string | null>(null);
  useEscapeLayer(() => setVotersOf(null), votersOf !== null);
  const changes = useMemo(
    () =>
      new PlanCardChanges(send, (next, message) => {
        setCard(next);
        setError(message);
      }),
    [send],
  );
  const shown = initial.revision > card.revision ? initial : card;
  const view = planView(shown);
  const leading = leadingOption(shown);
  const offer = confirmOffer(shown, viewerId);
  const hint = confirmedHint(shown, viewerId);
  const polling = shown.state === "polling";
  const member = canAnswer(shown, viewerId);
  const going = planGoingLabel(shown);
  const date = planDateLine(shown);
  return (
    <section className={`tamsu-plan-card tamsu-plan-${shown.state}`} aria-label={planAriaLabel(shown)}>
      <header>
        <span className="tamsu-plan-state">{planStateLabel(shown)}</span>
        <h4 style={shown.state === "canceled" ? { textDecoration: "line-through" } : undefined}>{shown.title}</h4>
        {going && <span>{going}</span>}
      </header>
      {view === "vote" ? (
        <>
          <p>{voterCountLabel(shown)}</p>
          <ul>
            {shown.options.map((option) => (
              <li key={option.id}>
                <button
                  type="button"
                  aria-pressed={option.votes.includes(viewerId)}
                  disabled={!polling || !member || changes.busy}
                  title="Right-click to see who voted"
                  className={option === leading ? "tamsu-plan-leading" : undefined}
                  onClick={() =>
                    void changes.apply(shown, {
                      action: "vote",
                      eventId: shown.eventId,
                      participantId: viewerId,
                      optionId: option.id,
                    })
                  }
                  onContextMenu={(event) => {
                    event.preventDefault();
                    setVotersOf(votersOf === option.id ? null : option.id);
                  }}
                >
                  {option.label} · {optionShare(shown, option)}%
                </button>
                {votersOf === option.id && (
                  <div role="menu" aria-label={`Votes for ${option.label}`}>
                    {option.votes.map((id) => (
                      <div role="menuitem" key={id}>
                        {participantName(shown, id)} · Voted
                      </div>
                    ))}
                  </div>
                )}
              </li>
            ))}
          </ul>
        </>
      ) : (
        <>
          {date && <p>{date}</p>}
          <ul className="tamsu-plan-people">
            {shown.participants.map((participant) => (
              <li key={participant.participantId} title={participant.displayName || "Member"}>
                <span className="tamsu-avatar-initials">{initials(participant.displayName || "Member")}</span>
              </li>
            ))}
          </ul>
          {member && (
            <div>
              <button
                type="button"
                disabled={changes.busy}
                onClick={() =>
                  void changes.apply(shown, {
                    action: "rsvp",
                    eventId: shown.eventId,
                    participantId: viewerId,
                    rsvp: "no",
                  })
                }
              >
                Can't make it
              </button>
              <button
                type="button"
                disabled={changes.busy}
                onClick={() =>
                  void changes.apply(shown, {
                    action: "rsvp",
                    eventId: shown.eventId,
                    participantId: viewerId,
                    rsvp: "yes",
                  })
                }
              >
                I'm in
              </button>
            </div>
          )}
        </>
      )}
      {offer && (
        <button
          type="button"
          title={offer.title}
          disabled={changes.busy}
          onClick={() => {
            if (offer.blockedReason) {
              setError(offer.blockedReason);
              return;
            }
            void changes.apply(shown, {
              action: "confirm",
              eventId: shown.eventId,
              revision: shown.revision,
              confirmedBy: viewerId,
              ...(offer.optionId ? { optionId: offer.optionId } : {}),
            });
          }}
        >
          Confirm
        </button>
      )}
      {hint && <p className="tamsu-plan-hint">{hint}</p>}
      {error && <p role="alert">{error}</p>}
    </section>
  );
}
