import { describe, expect, it } from "vitest";
import { findReportProposal, fnv1aHex, proposalSubmissionId } from "../../src/notifications/reportProposal";

describe("findReportProposal", () => {
  it.each([
    [
      "a tagged JSON block",
      'Here is a draft.\n\n\n\n<tamsu-support-report>{"category":"question","subject":"Sync stalls","description":"It stops at 90%."}</tamsu-support-report>\n\nThanks.',
      { category: "question", subject: "Sync stalls", description: "It stops at 90%." },
      "Here is a draft.\n\nThanks.",
    ],
    [
      "a fenced block in an upper-case tag with an unknown category",
      'Draft:\n<TAMSU-SUPPORT-REPORT>\n```json\n{"category":"bug","subject":" Crash ","description":" On start "}\n```\n</TAMSU-SUPPORT-REPORT>',
      { category: "issue", subject: "Crash", description: "On start" },
      "Draft:",
    ],
    [
      "a report under a heading",
      "### Test Issue Ticket\n\n**Title:** Voice notes fail\n**Description:** Recording stops after 2 s.\n\nSteps: hold the button.\n\nTo submit this, use the button below.",
      {
        category: "issue",
        subject: "Voice notes fail",
        description: "Recording stops after 2 s.\n\nSteps: hold the button.",
      },
      null,
    ],
    [
      "a described request with a quoted block",
      "I can't create a support ticket myself, but here is a clearer version you can send to the maintainers:\n\n> *please add dark mode to the digest, since the page is bright at night.*\n\nI cannot submit this ticket for you.",
      {
        category: "issue",
        subject: "Add dark mode to the digest",
        description: "please add dark mode to the digest, since the page is bright at night.",
      },
      "I can't create a support ticket myself, but here is a clearer version you can send to the maintainers:\n\n> *please add dark mode to the digest, since the page is bright at night.*",
    ],
    [
      "a described suggestion in quotes",
      'Good suggestion! I cannot send an issue report directly. To submit it, send "Calendar import should keep locations. It drops them today." to a human maintainer.',
      {
        category: "feedback",
        subject: "Calendar import should keep locations",
        description: "Calendar import should keep locations. It drops them today.",
      },
      "I drafted this support request. Review it below before anything is sent.",
    ],
  ])("finds %s", (_name, answer, proposal, text) => {
    const found = findReportProposal(answer);
    expect(found.proposal).toEqual(proposal);
    expect(found.text).toBe(text ?? answer.trim());
  });

  it.each([
    [
      "invalid JSON in the block",
      'Sure.\n<tamsu-support-report>{"subject": oops</tamsu-support-report> trailing',
      "Sure.",
    ],
    [
      "a block without a description",
      'Ok <tamsu-support-report>{"subject":"x","description":"  "}</tamsu-support-report>',
      "Ok",
    ],
    ["an ordinary answer", "Open Settings, then Notifications.", "Open Settings, then Notifications."],
    [
      "a ticket mention without a draft",
      "Your support ticket was sent to the maintainers.",
      "Your support ticket was sent to the maintainers.",
    ],
    ["a heading without labels", "## Support Report\nNothing here.", "## Support Report\nNothing here."],
  ])("finds no proposal in %s", (_name, answer, text) => {
    expect(findReportProposal(answer)).toEqual({ proposal: null, text });
  });

  it("cuts subject and description to their limits", () => {
    const long = `<tamsu-support-report>${JSON.stringify({ subject: "s".repeat(200), description: "d".repeat(13000) })}</tamsu-support-report>`;
    const { proposal } = findReportProposal(long);
    expect(proposal?.subject).toHaveLength(160);
    expect(proposal?.description).toHaveLength(12000);
  });
});

describe("proposal submission ids", () => {
  it("hash with 32-bit FNV-1a", () => {
    expect(fnv1aHex("")).toBe("811c9dc5");
    expect(fnv1aHex("a")).toBe("e40c292c");
    expect(fnv1aHex("foobar")).toBe("bf9cf968");
  });

  it("are the same for the same proposal in the same conversation only", () => {
    const proposal = { category: "issue" as const, subject: "Crash", description: "On start" };
    const id = proposalSubmissionId(" s1 ", proposal);
    expect(id).toBe(`desktop:model-proposal:${fnv1aHex(JSON.stringify(["s1", "issue", "Crash", "On start"]))}`);
    expect(proposalSubmissionId("s1", { ...proposal, subject: " Crash " })).toBe(id);
    expect(proposalSubmissionId("s2", proposal)).not.toBe(id);
  });
});
