import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { CloudApiClient } from "../../src/cloud/api";
import { CloudAccount } from "../../src/cloud/account";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { resetDeviceIdentityForTests } from "../../src/cloud/deviceIdentity";
import { CurrentAccount } from "../../src/window/currentAccount";
import { SupportReportButton } from "../../src/notifications/SupportReportButton";
import { SupportReportProposals } from "../../src/notifications/SupportReportProposals";
import { proposalSubmissionId } from "../../src/notifications/reportProposal";
import { TranscriptRowView } from "../../src/conversation/TranscriptRowView";
import { ConversationPage } from "../../src/conversation/ConversationPage";
import type { TranscriptRow } from "../../src/transcript/types";
import type { ChatConversation } from "../../src/chats/conversation";
import { createFakeCloud } from "../../fakes/fake-cloud.mjs";
import { Store } from "../../src/shared/store";

let cloud: ReturnType<typeof createFakeCloud>;
let origin = "";
beforeAll(async () => {
  cloud = createFakeCloud();
  origin = `http://127.0.0.1:${await cloud.listen(0)}`;
});
afterAll(() => cloud.close());
afterEach(async () => {
  cloudSessionStore.reset();
  resetDeviceIdentityForTests();
  await fetch(`${origin}/__fake/reset`, { method: "POST" });
});

const conversation = (over: Partial<ChatConversation & { supportTicketEnabled: boolean }>): ChatConversation =>
  ({
    id: "session:support-1",
    canonicalSessionId: "session:support-1",
    name: "Tamsu Support",
    type: "external-agent",
    directness: "Agent chat",
    participants: [],
    messages: [],
    unread: 0,
    updatedAtMs: 0,
    updatedAtLabel: "",
    ...over,
  }) as ChatConversation;

describe("the support conversation's report", () => {
  it("is offered only in the support conversation and reaches the cloud as a ticket of the signed-in account", async () => {
    const account = new CloudAccount({ client: new CloudApiClient({ origin }), reload: vi.fn() });
    await account.start();
    await account.signUp({ email: "ada@example.test", password: "correct horse", displayName: "Ada" });
    const view = render(
      <CurrentAccount.Provider value={account}>
        <SupportReportButton
          conversation={conversation({
            name: "Planning",
            id: "session:self-agent:1",
            canonicalSessionId: "session:self-agent:1",
          })}
        />
      </CurrentAccount.Provider>,
    );
    expect(screen.queryByRole("button", { name: "Send report" })).toBeNull();
    view.rerender(
      <CurrentAccount.Provider value={account}>
        <SupportReportButton conversation={conversation({ supportTicketEnabled: true })} />
      </CurrentAccount.Provider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Send report" }));
    fireEvent.change(await screen.findByLabelText("Subject"), { target: { value: " Sync stalls " } });
    fireEvent.change(screen.getByLabelText("Details"), { target: { value: "After waking up." } });
    fireEvent.click(screen.getByRole("button", { name: "Review report" }));
    fireEvent.click(screen.getByLabelText("I allow Tamsu to send the report shown above to Tamsu Support."));
    fireEvent.click(screen.getByRole("button", { name: "Allow and send" }));
    const reference = await screen.findByText(/^Reference: tkt_/);
    const log = (await (await fetch(`${origin}/__fake/log`)).json()) as Array<{
      method: string;
      path: string;
      body: Record<string, unknown>;
    }>;
    const sent = log.filter((e) => e.path === "/v1/cloud/support/tickets");
    expect(sent).toHaveLength(1);
    expect(sent[0].body).toMatchObject({
      category: "issue",
      subject: "Sync stalls",
      description: "After waking up.",
      sessionId: "session:support-1",
      consent: { reportSubmission: true, diagnostics: false },
    });
    expect(sent[0].body.clientSubmissionId).toMatch(/^desktop:[0-9a-f-]{36}$/);
    expect(reference.textContent).toMatch(/^Reference: tkt_[0-9a-f]{10}$/);
  });
});

describe("the support agent's report proposals", () => {
  const block = (subject: string) =>
    `I can pass this on.\n\n\n<tamsu-support-report>\n\`\`\`json\n{"category":"feedback","subject":"${subject}","description":"Make the digest quieter."}\n\`\`\`\n</tamsu-support-report>`;
  const answer = (text: string, own = false): TranscriptRow => ({
    id: `m-${text.length}-${own}`,
    role: own ? "user" : "person",
    sender: own ? "Ada" : "Tamsu Support",
    isOwnMessage: own,
    text,
    time: "09:00",
  });
  const view = (
    account: CloudAccount,
    over: Partial<ChatConversation & { supportTicketEnabled: boolean }>,
    row: TranscriptRow,
  ) => (
    <CurrentAccount.Provider value={account}>
      <SupportReportProposals conversation={conversation(over)}>
        <TranscriptRowView row={row} grouped={false} separator={null} viewerId="acct" />
      </SupportReportProposals>
    </CurrentAccount.Provider>
  );

  it("show the answer without the block, send the approved draft once under its proposal id, and read as sent when shown again", async () => {
    const account = new CloudAccount({ client: new CloudApiClient({ origin }), reload: vi.fn() });
    await account.start();
    await account.signUp({ email: "ada@example.test", password: "correct horse", displayName: "Ada" });

    // Elsewhere, and as the user's own message, the text is left whole and no card shows.
    const other = render(
      view(
        account,
        { name: "Planning", id: "session:self-agent:1", canonicalSessionId: "session:self-agent:1" },
        answer(block("Quieter digest")),
      ),
    );
    expect(other.container.textContent).toContain("<tamsu-support-report>");
    other.rerender(view(account, { supportTicketEnabled: true }, answer(block("Quieter digest"), true)));
    expect(screen.queryByText("Send this to Tamsu maintainers?")).toBeNull();
    other.unmount();

    const first = render(view(account, { supportTicketEnabled: true }, answer(block("Quieter digest"))));
    await screen.findByText("Send this to Tamsu maintainers?");
    expect(first.container.textContent).not.toContain("tamsu-support-report");
    expect(first.container.textContent).toContain("I can pass this on.");
    fireEvent.click(screen.getByRole("button", { name: "Approve and send" }));
    fireEvent.click(screen.getByRole("button", { name: "Sending…" }));
    const sentText = await screen.findByText(/^Sent to Tamsu maintainers\. Reference: tkt_/);
    const log = (await (await fetch(`${origin}/__fake/log`)).json()) as Array<{
      method: string;
      path: string;
      body: Record<string, unknown>;
    }>;
    const sent = log.filter((e) => e.method === "POST" && e.path === "/v1/cloud/support/tickets");
    expect(sent).toHaveLength(1);
    expect(sent[0].body).toMatchObject({
      category: "feedback",
      subject: "Quieter digest",
      description: "Make the digest quieter.",
      sessionId: "session:support-1",
      clientSubmissionId: proposalSubmissionId("session:support-1", {
        category: "feedback",
        subject: "Quieter digest",
        description: "Make the digest quieter.",
      }),
      consent: { reportSubmission: true, diagnostics: false },
    });
    first.unmount();

    // A fresh page (another store) finds the sent proposal by its id.
    const again = new CloudAccount({ client: new CloudApiClient({ origin }), reload: vi.fn() });
    await again.start();
    render(view(again, { supportTicketEnabled: true }, answer(block("Quieter digest"))));
    expect((await screen.findByText(/^Sent to Tamsu maintainers\. Reference: tkt_/)).textContent).toBe(
      sentText.textContent,
    );
  });
});

describe("the support conversation's empty transcript", () => {
  const page = (over: Partial<ChatConversation & { supportTicketEnabled: boolean }>, messages: TranscriptRow[]) => (
    <SupportReportProposals conversation={conversation({ ...over, messages })}>
      <ConversationPage
        conversation={conversation({ ...over, messages })}
        pending={[]}
        liveTurn={null}
        queued={[]}
        starting={false}
        agentName="Tamsu Support"
        viewerId="human:me"
        slashCommands={[]}
        inDesktopShell
        draft={new Store("")}
        onSend={vi.fn()}
        onStop={vi.fn()}
        onRename={vi.fn()}
        onCancelQueued={vi.fn()}
        onEditQueued={vi.fn()}
      />
    </SupportReportProposals>
  );
  const row: TranscriptRow = { id: "m1", role: "person", sender: "Tamsu Support", text: "Hello", time: "09:00" };
  const placeholder = "Ask a product question in this chat, or use Send report above to contact the Tamsu team.";

  it("names Tamsu Support and Send report until a message arrives, and only in the support conversation", () => {
    const view = render(page({ supportTicketEnabled: true }, []));
    expect(screen.getByRole("heading", { name: "Tamsu Support" })).toBeTruthy();
    expect(screen.getByText(placeholder)).toBeTruthy();
    view.rerender(page({ supportTicketEnabled: true }, [row]));
    expect(screen.queryByText(placeholder)).toBeNull();
    view.rerender(
      page({ name: "Planning", id: "session:self-agent:1", canonicalSessionId: "session:self-agent:1" }, []),
    );
    expect(screen.queryByText(placeholder)).toBeNull();
  });
});
