// Plan cards: their labels, votes, confirmation rules and the one change at a time that members make.
import type { PlanCard, PlanCardOption } from "../transcript/types";

export type PlanView = "vote" | "event";

export function planView(card: PlanCard): PlanView {
  if (card.view) return card.view;
  return card.state === "polling" && card.options.length > 0 ? "vote" : "event";
}

const STATE_LABELS: Record<PlanCard["state"], string> = {
  polling: "Planning",
  awaiting_confirmation: "Leaning yes",
  confirmed: "Confirmed",
  canceled: "Canceled",
};

export function planStateLabel(card: PlanCard): string {
  if (planView(card) === "vote") {
    if (card.state === "polling" && card.options.length > 0) return "Vote";
    return card.state === "canceled" ? "Canceled" : "Decided";
  }
  return STATE_LABELS[card.state];
}

export function planGoingLabel(card: PlanCard): string | null {
  if (card.state !== "confirmed" || card.participants.length === 0) return null;
  return `${card.participants.filter((participant) => participant.rsvp === "yes").length} going`;
}

export function planAriaLabel(card: PlanCard): string {
  return planView(card) === "vote" ? `Vote: ${card.title}` : `Plan: ${card.title}`;
}

export function voterCountLabel(card: PlanCard): string {
  const voters = new Set(card.options.flatMap((option) => option.votes));
  return voters.size === 0 ? "No votes yet" : `${voters.size} of ${card.participants.length} voted`;
}

export function optionShare(card: PlanCard, option: PlanCardOption): number {
  const total = card.options.reduce((sum, item) => sum + item.votes.length, 0);
  return total === 0 ? 0 : Math.round((option.votes.length / total) * 100);
}

/** The option with the most votes, the first on ties; none while nobody voted. */
export function leadingOption(card: PlanCard): PlanCardOption | null {
  let best: PlanCardOption | null = null;
  for (const option of card.options) if (option.votes.length > (best?.votes.length ?? 0)) best = option;
  return best;
}

export interface ConfirmOffer {
  title: string;
  blockedReason: string | null;
  optionId: string | null;
}

/** What the confirm button offers the viewer, or null when it is not offered. */
export function confirmOffer(card: PlanCard, viewerId: string): ConfirmOffer | null {
  const organizer = card.participants.some(
    (participant) => participant.participantId === viewerId && participant.organizer,
  );
  if (!organizer && !card.managerIds.includes(viewerId)) return null;
  const view = planView(card);
  const leading = leadingOption(card);
  if (view === "vote" && !(card.state === "polling" && leading)) return null;
  if (view === "event" && card.state !== "awaiting_confirmation") return null;
  const startAt = (view === "vote" ? leading?.startAt : null) || card.startAt;
  return {
    title:
      view === "vote" && leading ? `Confirm ${leading.label} for attending members` : "Confirm for attending members",
    blockedReason: startAt ? null : "Set a date and time in chat before confirming.",
    optionId: view === "vote" ? (leading?.id ?? null) : null,
  };
}

export function confirmedHint(card: PlanCard, viewerId: string): string | null {
  if (card.state !== "confirmed") return null;
  if (!card.startAt) return "Add a date and time in chat to put this plan on calendars.";
  const viewer = card.participants.find((participant) => participant.participantId === viewerId);
  return viewer?.rsvp === "pending" ? "Choose “I’m in” to add this plan to your calendar." : null;
}

export function participantName(card: PlanCard, participantId: string): string {
  return card.participants.find((participant) => participant.participantId === participantId)?.displayName || "Member";
}

export function canAnswer(card: PlanCard, viewerId: string): boolean {
  return card.state !== "canceled" && card.participants.some((participant) => participant.participantId === viewerId);
}

/** "Thu, Dec 17 · 18:30 UTC – 20:00 UTC" */
export function planDateLine(card: PlanCard, locale?: string, timeZone?: string): string | null {
  if (!card.startAt) return null;
  const start = new Date(card.startAt);
  if (Number.isNaN(start.getTime())) return null;
  const day = new Intl.DateTimeFormat(locale, { weekday: "short", month: "short", day: "numeric", timeZone }).format(
    start,
  );
  const time = (date: Date) =>
    new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit", timeZoneName: "short", timeZone }).format(
      date,
    );
  const end = card.endAt ? new Date(card.endAt) : null;
  const endText = end && !Number.isNaN(end.getTime()) ? ` – ${time(end)}` : "";
  return `${day} · ${time(start)}${endText}`;
}

export function initials(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean);
  const letters = words
    .slice(0, 2)
    .map((word) => [...word][0]?.toUpperCase() ?? "")
    .join("");
  return letters || "?";
}

export type PlanChange =
  | { action: "vote"; eventId: string; participantId: string; optionId: string }
  | { action: "rsvp"; eventId: string; participantId: string; rsvp: "yes" | "no" }
  | { action: "confirm"; eventId: string; revision: number; confirmedBy: string; optionId?: string };

/** The card as it will look once the change is accepted. */
export function expectedCard(card: PlanCard, change: PlanChange): PlanCard {
  if (change.action === "vote") {
    return {
      ...card,
      options: card.options.map((option) => {
        const voted = option.votes.includes(change.participantId);
        if (option.id !== change.optionId) return option;
        return {
          ...option,
          votes: voted
            ? option.votes.filter((id) => id !== change.participantId)
            : [...option.votes, change.participantId],
        };
      }),
    };
  }
  if (change.action === "rsvp") {
    return {
      ...card,
      participants: card.participants.map((participant) =>
        participant.participantId === change.participantId ? { ...participant, rsvp: change.rsvp } : participant,
      ),
    };
  }
  return { ...card, state: "confirmed" };
}

export type PlanSender = (change: PlanChange) => Promise<PlanCard>;

/** Runs one change at a time per card: shows the expected card at once and restores the old one on failure. */
export class PlanCardChanges {
  private running = false;

  constructor(
    private readonly send: PlanSender | null,
    private readonly show: (card: PlanCard, error: string | null) => void,
  ) {}

  get busy(): boolean {
    return this.running;
  }

  async apply(card: PlanCard, change: PlanChange): Promise<void> {
    if (this.running) return;
    if (!this.send) {
      this.show(card, "Sign in to respond.");
      return;
    }
    this.running = true;
    this.show(expectedCard(card, change), null);
    try {
      const returned = await this.send(change);
      this.show(returned.revision > card.revision ? returned : expectedCard(card, change), null);
    } catch (error) {
      const message = error instanceof Error && error.message.trim() ? error.message : "Could not update the plan.";
      this.show(card, message);
    } finally {
      this.running = false;
    }
  }
}
