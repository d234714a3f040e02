import { describe, expect, it } from "vitest";
import { LinkPreviewCache, cleanPreviewMetadata, firstPreviewLink, previewCard } from "../../src/text/linkPreview";
import {
  PlanCardChanges,
  confirmOffer,
  confirmedHint,
  leadingOption,
  optionShare,
  planDateLine,
  planStateLabel,
  voterCountLabel,
} from "../../src/text/planCard";
import type { PlanCard } from "../../src/transcript/types";

describe("link previews", () => {
  it.each([
    ["see\n```\nhttps://code.test\n```\nand **https://a.test/x**", "https://a.test/x"],
    ["[Docs](https://d.test/guide) and https://b.test", "https://d.test/guide"],
    ["_https://c.test/page_ end", "https://c.test/page"],
    ["no links", null],
    ["at 12:30, no links", null],
    // The address may be written with escapes: only its colon is sure to be in the text.
    ["[Docs](https\\:\\/\\/d.test/guide)", "https://d.test/guide"],
    ["see HTTPS://E.TEST/a", "HTTPS://E.TEST/a"],
  ])("first link of %j", (text, href) => {
    expect(firstPreviewLink(text)?.href ?? null).toBe(href);
  });

  it("cleans metadata: limits, https images only, JPEG data URLs only", () => {
    expect(
      cleanPreviewMetadata({
        title: `  A\n\n${"t".repeat(300)}`,
        description: 7,
        imageUrl: "http://x.test/a.png",
        imageDataUrl: "data:image/png;base64,AAAA",
        siteName: "Site",
      }),
    ).toEqual({ title: `A ${"t".repeat(198)}`, description: "", imageUrl: "", imageDataUrl: "", siteName: "Site" });
    expect(
      cleanPreviewMetadata({ imageUrl: "https://x.test/a.png", imageDataUrl: "data:image/jpeg;base64,AAAA" }),
    ).toMatchObject({
      imageUrl: "https://x.test/a.png",
      imageDataUrl: "data:image/jpeg;base64,AAAA",
    });
  });

  it("shares one fetch, refuses http, backs off a failure for 60 s and keeps 64 links", async () => {
    let now = 0;
    const asked: string[] = [];
    let fail = false;
    const cache = new LinkPreviewCache(
      async (url) => {
        asked.push(url);
        if (fail) throw new Error("down");
        return { title: url };
      },
      () => now,
    );
    await expect(cache.load("http://plain.test")).rejects.toThrow("Link previews require a public HTTPS URL.");
    const [a, b] = [cache.load("https://a.test"), cache.load("https://a.test")];
    expect(await a).toBe(await b);
    expect(asked).toEqual(["https://a.test"]);
    fail = true;
    await expect(cache.load("https://f.test")).rejects.toThrow("Link preview is temporarily unavailable.");
    await expect(cache.load("https://f.test")).rejects.toThrow("Link preview is temporarily unavailable.");
    expect(asked).toHaveLength(2);
    now = 60_000;
    fail = false;
    await expect(cache.load("https://f.test")).resolves.toMatchObject({ title: "https://f.test" });
    for (let index = 0; index < 64; index += 1) await cache.load(`https://n${index}.test`);
    expect(cache.peek("https://a.test")).toBeNull();
    expect(cache.peek("https://n63.test")).not.toBeNull();
    now += 6 * 60 * 60 * 1000;
    expect(cache.peek("https://n63.test")).toBeNull();
  });

  it.each([
    ["https://www.blog.test/posts/my-first_post", "https://www.blog.test/posts/my-first_post", null, "my first post"],
    ["https://blog.test/abcdef0123456789abcdef", "https://blog.test/abcdef0123456789abcdef", null, "blog.test"],
    ["https://blog.test/x", "Read this", null, "Read this"],
    [
      "https://blog.test/x",
      "https://blog.test/x",
      { title: "Given", description: "", imageUrl: "", imageDataUrl: "", siteName: "Blog" },
      "Given",
    ],
  ])("card title of %s", (href, label, metadata, title) => {
    const card = previewCard(href, label, metadata);
    expect(card.title).toBe(title);
    expect(card.ariaLabel).toBe(`Open ${title} on ${card.host}`);
  });
});

function card(extra: Partial<PlanCard> = {}): PlanCard {
  return {
    eventId: "e1",
    revision: 1,
    title: "Dinner",
    state: "polling",
    options: [
      { id: "o1", label: "Fri", votes: [], startAt: "2026-12-18T18:00:00Z" },
      { id: "o2", label: "Sat", votes: [] },
    ],
    participants: [
      { participantId: "me", displayName: "Me", rsvp: "pending", organizer: true },
      { participantId: "ann", displayName: "Ann", rsvp: "yes" },
    ],
    managerIds: [],
    ...extra,
  };
}

describe("plan cards", () => {
  it.each([
    [{ startAt: "2026-12-17T18:30:00Z", endAt: "2026-12-17T20:00:00Z" }, "Thu, Dec 17 · 06:30 PM UTC – 08:00 PM UTC"],
    [{ startAt: "2026-12-17T18:30:00Z", endAt: "not a time" }, "Thu, Dec 17 · 06:30 PM UTC"],
    [{ startAt: "2026-12-17T18:30:00Z", endAt: null }, "Thu, Dec 17 · 06:30 PM UTC"],
    [{ startAt: null }, null],
    [{ startAt: "soon" }, null],
  ])("the event's date line of %j", (times, line) => {
    const card = {
      eventId: "e",
      revision: 1,
      title: "Dinner",
      state: "confirmed",
      options: [],
      participants: [],
      managerIds: [],
      ...times,
    } as unknown as PlanCard;
    expect(planDateLine(card, "en-US", "UTC")).toBe(line);
  });

  it("a voting card with no votes offers no confirmation", () => {
    expect(voterCountLabel(card())).toBe("No votes yet");
    expect(leadingOption(card())).toBeNull();
    expect(confirmOffer(card(), "me")).toBeNull();
  });

  it("votes give shares, a leader and a confirmation for organizers only", () => {
    const voted = card({
      options: [
        { id: "o1", label: "Fri", votes: ["ann"], startAt: null },
        { id: "o2", label: "Sat", votes: ["me", "ann"] },
      ],
    });
    expect(voterCountLabel(voted)).toBe("2 of 2 voted");
    expect(optionShare(voted, voted.options[1])).toBe(67);
    expect(planStateLabel(voted)).toBe("Vote");
    expect(confirmOffer(voted, "me")).toEqual({
      title: "Confirm Sat for attending members",
      blockedReason: "Set a date and time in chat before confirming.",
      optionId: "o2",
    });
    expect(confirmOffer(voted, "ann")).toBeNull();
    expect(
      confirmOffer({ ...voted, managerIds: ["ann"], startAt: "2026-12-19T10:00:00Z" }, "ann")?.blockedReason,
    ).toBeNull();
  });

  it.each([
    [card({ state: "awaiting_confirmation", options: [] }), "Leaning yes"],
    [card({ state: "confirmed", options: [] }), "Confirmed"],
    [card({ state: "canceled", view: "vote" }), "Canceled"],
    [card({ state: "confirmed", view: "vote" }), "Decided"],
  ])("%#: label %s", (value, label) => {
    expect(planStateLabel(value)).toBe(label);
  });

  it("hints for confirmed plans", () => {
    expect(confirmedHint(card({ state: "confirmed" }), "me")).toBe(
      "Add a date and time in chat to put this plan on calendars.",
    );
    expect(confirmedHint(card({ state: "confirmed", startAt: "2026-12-18T18:00:00Z" }), "me")).toBe(
      "Choose “I’m in” to add this plan to your calendar.",
    );
    expect(confirmedHint(card({ state: "confirmed", startAt: "2026-12-18T18:00:00Z" }), "ann")).toBeNull();
  });

  it("shows the expected card at once, keeps one change at a time and restores the card on failure", async () => {
    const shown: Array<[PlanCard, string | null]> = [];
    let release: (value: PlanCard) => void = () => undefined;
    const changes = new PlanCardChanges(
      () => new Promise<PlanCard>((resolve) => (release = resolve)),
      (value, error) => shown.push([value, error]),
    );
    const original = card();
    const running = changes.apply(original, { action: "vote", eventId: "e1", participantId: "me", optionId: "o1" });
    await changes.apply(original, { action: "vote", eventId: "e1", participantId: "me", optionId: "o2" });
    expect(shown).toHaveLength(1);
    expect(shown[0][0].options[0].votes).toEqual(["me"]);
    release({ ...original, revision: 2, title: "Server" });
    await running;
    expect(shown[1][0].title).toBe("Server");

    const failing = new PlanCardChanges(
      () => Promise.reject(new Error("")),
      (value, error) => shown.push([value, error]),
    );
    await failing.apply(original, { action: "rsvp", eventId: "e1", participantId: "me", rsvp: "yes" });
    expect(shown[shown.length - 1]).toEqual([original, "Could not update the plan."]);
    const signedOut = new PlanCardChanges(null, (value, error) => shown.push([value, error]));
    await signedOut.apply(original, { action: "rsvp", eventId: "e1", participantId: "me", rsvp: "no" });
    expect(shown[shown.length - 1][1]).toBe("Sign in to respond.");
  });
});

describe("site icons", () => {
  it("asks each host once at /favicon.ico over https, remembers 256 hosts and forgets missing ones with them", async () => {
    const { SiteIconHosts, allTransparent } = await import("../../src/text/siteIcon");
    const hosts = new SiteIconHosts();
    expect(hosts.iconFor("http://a.test/page")).toBe("https://a.test/favicon.ico");
    hosts.markMissing("https://a.test/other");
    expect(hosts.iconFor("https://a.test/x")).toBeNull();
    // a.test is the newest of 256 remembered hosts after 255 others; the 256th pushes it out, missing mark and all.
    for (let index = 0; index < 255; index += 1) hosts.iconFor(`https://h${index}.test/`);
    expect(hosts.iconFor("https://a.test/x")).toBeNull();
    for (let index = 0; index < 256; index += 1) hosts.iconFor(`https://k${index}.test/`);
    expect(hosts.iconFor("https://a.test/x")).toBe("https://a.test/favicon.ico");
    expect(allTransparent([0, 0, 0, 0, 9, 9, 9, 0])).toBe(true);
    expect(allTransparent([0, 0, 0, 1])).toBe(false);
  });
});
