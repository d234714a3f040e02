import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { CloudApiClient } from "../../src/cloud/api";
import { CloudAccount } from "../../src/cloud/account";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { resetDeviceIdentityForTests } from "../../src/cloud/deviceIdentity";
import { CurrentAccount } from "../../src/app/currentAccount";
import { SupportReportButton } from "../../src/notifications/SupportReportButton";
import type { ChatConversation } from "../../src/workspace/conversation";
import { createFakeCloud } from "../../fakes/fake-cloud.mjs";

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
  ({ id: "session:support-1", canonicalSessionId: "session:support-1", name: "Tamsu Support", type: "external-agent", directness: "Agent chat", participants: [], messages: [], unread: 0, updatedAtMs: 0, updatedAtLabel: "", ...over }) as ChatConversation;

describe("the support conversation's report", () => {
  it("is offered only in the support conversation and reaches the cloud as a ticket of the signed-in account", async () => {
    const account = new CloudAccount({ client: new CloudApiClient({ origin }), reload: vi.fn() });
    await account.start();
    await account.signUp({ email: "ada@example.test", password: "correct horse", displayName: "Ada" });
    const view = render(
      <CurrentAccount.Provider value={account}>
        <SupportReportButton conversation={conversation({ name: "Planning", id: "session:self-agent:1", canonicalSessionId: "session:self-agent:1" })} />
      </CurrentAccount.Provider>,
    );
    expect(screen.queryByRole("button", { name: "Send report" })).toBeNull();
    view.rerender(
      <CurrentAccount.Provider value={account}>
        <SupportReportButton conversation={conversation({ supportTicketEnabled: true })} />
      </CurrentAccount.Provider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Send report" }));
    fireEvent.change(screen.getByLabelText("Subject"), { target: { value: " Sync stalls " } });
    fireEvent.change(screen.getByLabelText("Details"), { target: { value: "After waking up." } });
    fireEvent.click(screen.getByRole("button", { name: "Review report" }));
    fireEvent.click(screen.getByLabelText("I allow Tamsu to send the report shown above to Tamsu Support."));
    fireEvent.click(screen.getByRole("button", { name: "Allow and send" }));
    const reference = await screen.findByText(/^Reference: tkt_/);
    const log = (await (await fetch(`${origin}/__fake/log`)).json()) as Array<{ method: string; path: string; body: Record<string, unknown> }>;
    const sent = log.filter((e) => e.path === "/v1/cloud/support/tickets");
    expect(sent).toHaveLength(1);
    expect(sent[0].body).toMatchObject({ category: "issue", subject: "Sync stalls", description: "After waking up.", sessionId: "session:support-1", consent: { reportSubmission: true, diagnostics: false } });
    expect(sent[0].body.clientSubmissionId).toMatch(/^desktop:[0-9a-f-]{36}$/);
    expect(reference.textContent).toMatch(/^Reference: tkt_[0-9a-f]{10}$/);
  });
});
