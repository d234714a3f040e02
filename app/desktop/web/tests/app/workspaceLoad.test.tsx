import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useEffect } from "react";
import { CloudApiClient } from "../../src/cloud/api";
import { CloudAccount } from "../../src/cloud/account";
import { MainApplication } from "../../src/app/MainApplication";
import { loadWorkspaceWith, registerWorkspaceView, type WorkspaceViewProps } from "../../src/window/workspaceHost";
import { fakeCloudForBlock } from "../support/fakeCloud";

const cloud = fakeCloudForBlock();

function FakeWorkspace({ onInitialSync }: WorkspaceViewProps) {
  useEffect(() => onInitialSync({ status: "ready" }), [onInitialSync]);
  return <p>The workspace</p>;
}

describe("the workspace's modules", () => {
  it("are read only once an account is signed in, and the gate waits for the view they register", async () => {
    let arrive!: () => void;
    const load = vi.fn(() =>
      new Promise<void>((resolve) => (arrive = resolve)).then(() => registerWorkspaceView(FakeWorkspace)),
    );
    loadWorkspaceWith(load);
    const account = new CloudAccount({ client: new CloudApiClient({ origin: cloud.origin() }), reload: vi.fn() });
    render(<MainApplication account={account} />);
    fireEvent.click(await screen.findByRole("tab", { name: "Sign up" }));
    expect(load).not.toHaveBeenCalled();
    fireEvent.change(screen.getByLabelText("Email"), { target: { value: "lazy@example.test" } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "long enough" } });
    fireEvent.change(screen.getByLabelText("Confirm Password"), { target: { value: "long enough" } });
    fireEvent.click(screen.getByRole("button", { name: "Create account" }));
    await waitFor(() => expect(load).toHaveBeenCalledTimes(1));
    // Until the view comes, no stand-in shows and the workspace's place stays hidden.
    expect(screen.queryByText(/Signed in as/)).toBeNull();
    expect(document.querySelector(".app-workspace-host")?.hasAttribute("hidden")).toBe(true);
    arrive();
    await screen.findByText("The workspace");
    await waitFor(() => expect(document.querySelector(".app-workspace-host")?.hasAttribute("hidden")).toBe(false));
    expect(load).toHaveBeenCalledTimes(1);
    account.dispose();
  });
});
