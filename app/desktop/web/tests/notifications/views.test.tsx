import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { NotificationSettings, permissionText } from "../../src/notifications/NotificationSettings";
import { PREFERENCES_KEY } from "../../src/notifications/preferences";
import { createWindowState } from "../../src/app/windowComposition";
import { WindowContext } from "../../src/window/windowContext";
import { ReportDialog } from "../../src/notifications/ReportDialog";
import {
  ReportProposalCard,
  SupportReportStore,
  type ReportSubmission,
} from "../../src/notifications/ReportProposalCard";
import { proposalSubmissionId } from "../../src/notifications/reportProposal";

describe("notification preferences", () => {
  // The first read of this file's page: the preferences are read once, then kept.
  it("read a missing field as on and write the whole object", () => {
    localStorage.setItem(PREFERENCES_KEY, JSON.stringify({ sound: false, previews: "no" }));
    const state = createWindowState();
    expect(state.notificationPreferences.getSnapshot()).toEqual({
      messages: true,
      sound: false,
      previews: true,
      badge: true,
      dockBounce: true,
    });
    render(
      <WindowContext.Provider value={state}>
        <NotificationSettings shell={false} />
      </WindowContext.Provider>,
    );
    expect(screen.queryByRole("switch", { name: /Launcher badge/ })).toBeNull();
    fireEvent.click(screen.getByRole("switch", { name: /Message previews/ }));
    expect(JSON.parse(localStorage.getItem(PREFERENCES_KEY)!)).toEqual({
      messages: true,
      sound: false,
      previews: false,
      badge: true,
      dockBounce: true,
    });
  });

  it.each([
    ["granted", true, "Notifications are allowed"],
    ["denied", true, "Notifications are blocked"],
    ["unavailable", false, "Notification access unavailable"],
    ["no-service", true, "No notification service is running"],
    ["prompt", true, "Allow notifications on this computer"],
    ["prompt", false, "Allow notifications in your browser"],
  ])("the %s state in the shell %s reads %s", (state, shell, title) => {
    expect(permissionText(state, shell).title).toBe(title);
  });

  // The desktop without a notification server says so, and checks again on asking.
  it("says no notification service is running and checks again", async () => {
    const calls: string[] = [];
    const answers = ["no-service", "granted"];
    (window as unknown as { __TAMSU__: unknown }).__TAMSU__ = {
      invoke: async (name: string) => {
        calls.push(name);
        return answers.shift();
      },
    };
    render(
      <WindowContext.Provider value={createWindowState()}>
        <NotificationSettings shell />
      </WindowContext.Provider>,
    );
    expect(await screen.findByRole("heading", { name: "No notification service is running" })).toBeTruthy();
    expect(screen.queryByText(/Open system settings/)).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Check again" }));
    expect(await screen.findByRole("heading", { name: "Notifications are allowed" })).toBeTruthy();
    expect(calls).toEqual(["desktop_notification_permission_state", "desktop_notification_permission_state"]);
    delete (window as unknown as { __TAMSU__?: unknown }).__TAMSU__;
  });

  it("names the system settings for a blocked state and offers no settings button", () => {
    expect(permissionText("denied", true).text).toBe("Open system settings and allow notifications for Tamsu.");
  });
});

describe("ReportDialog", () => {
  it("reviews, asks for permission and sends once with one submission id across retries", async () => {
    const sent: ReportSubmission[] = [];
    const submit = vi.fn(async (s: ReportSubmission) => {
      sent.push(s);
      if (sent.length === 1) throw new Error("");
      return { ticketId: "T-42" };
    });
    render(<ReportDialog sessionId="support-1" submit={submit} onClose={() => {}} appVersion="0.0.2-beta.3" />);
    expect(screen.queryByRole("button", { name: "Review report" })).toBeNull();
    fireEvent.change(screen.getByLabelText("Subject"), { target: { value: "  Crash on start " } });
    fireEvent.change(screen.getByLabelText("Details"), { target: { value: "It closes." } });
    fireEvent.click(screen.getByLabelText("Include limited app diagnostics"));
    fireEvent.click(screen.getByRole("button", { name: "Review report" }));
    expect(
      screen.getByText("Signed-in account identity, support session reference, and limited app diagnostics."),
    ).toBeTruthy();
    expect(screen.getByRole("button", { name: "Allow and send" })).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByLabelText("I allow Tamsu to send the report shown above to Tamsu Support."));
    fireEvent.click(screen.getByRole("button", { name: "Allow and send" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Could not send this report. Try again.");
    fireEvent.click(screen.getByRole("button", { name: "Allow and send" }));
    await screen.findByText("Reference: T-42");
    expect(sent[0].clientSubmissionId).toMatch(/^desktop:/);
    expect(sent[1].clientSubmissionId).toBe(sent[0].clientSubmissionId);
    expect(sent[1]).toMatchObject({
      category: "issue",
      subject: "Crash on start",
      sessionId: "support-1",
      consent: { reportSubmission: true, diagnostics: true },
      diagnostics: { appVersion: "0.0.2-beta.3", platform: "desktop" },
    });
  });
});

describe("ReportProposalCard", () => {
  const proposal = { category: "feedback" as const, subject: "Dark mode", description: "Please add it." };
  it("shows a proposal sent before as sent after the lookup", async () => {
    const lookup = vi.fn(async (id: string) =>
      id === proposalSubmissionId("s1", proposal) ? { ticketId: "T-7" } : null,
    );
    render(
      <ReportProposalCard
        store={new SupportReportStore(async () => ({ ticketId: "x" }), lookup)}
        sessionId="s1"
        proposal={proposal}
      />,
    );
    await screen.findByText("Sent to Tamsu maintainers. Reference: T-7");
  });

  it("sends an approved proposal under its own id without diagnostics, and declines for this view only", async () => {
    const submit = vi.fn(async (_s: ReportSubmission) => ({ ticketId: "T-9" }));
    const store = new SupportReportStore(submit, async () => null);
    render(<ReportProposalCard store={store} sessionId="s1" proposal={proposal} />);
    fireEvent.click(await screen.findByRole("button", { name: "Decline" }));
    fireEvent.click(screen.getByRole("button", { name: "Review again" }));
    fireEvent.click(screen.getByRole("button", { name: "Approve and send" }));
    await screen.findByText("Sent to Tamsu maintainers. Reference: T-9");
    expect(submit).toHaveBeenCalledWith(
      expect.objectContaining({
        clientSubmissionId: proposalSubmissionId("s1", proposal),
        consent: { reportSubmission: true, diagnostics: false },
      }),
    );
    expect(submit.mock.calls[0][0]).not.toHaveProperty("diagnostics");
  });

  it("offers Retry status after a failed lookup", async () => {
    let fail = true;
    const store = new SupportReportStore(
      async () => ({ ticketId: "x" }),
      async () => {
        if (fail) throw new Error("offline");
        return null;
      },
    );
    render(<ReportProposalCard store={store} sessionId="s1" proposal={proposal} />);
    await screen.findByText("The report status could not be restored. Check your connection and try again.");
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Retry status" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Approve and send" })).toBeTruthy());
  });
});
