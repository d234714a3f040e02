import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { CreateProjectDialog, moveSessionToProject } from "../../src/projects/CreateProjectDialog";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";

let fake: FakeDesktop;
beforeEach(() => {
  fake = installFakeDesktop();
});
afterEach(() => fake.uninstall());

describe("creating a project", () => {
  it("creates from a folder with the trimmed path and selects the new project", async () => {
    fake.answer.set("desktop_project_create_from_folder", () => "/home/u/site");
    const created = vi.fn();
    render(<CreateProjectDialog onCreated={created} onClose={() => {}} />);
    const button = screen.getByRole("button", { name: "Create project" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText("/home/you/work/project"), { target: { value: "  /home/u/site " } });
    fireEvent.click(button);
    await waitFor(() => expect(created).toHaveBeenCalledWith("project:/home/u/site", "/home/u/site"));
    expect(fake.calls.find((c) => c[0] === "desktop_project_create_from_folder")?.[1]).toEqual({
      folderPath: "/home/u/site",
      name: null,
    });
  });

  it("keeps the dialog open with the command's message when a path with spaces fails", async () => {
    fake.answer.set("desktop_project_create_new", () => {
      throw "Project paths cannot contain spaces.";
    });
    const created = vi.fn();
    render(<CreateProjectDialog onCreated={created} onClose={() => {}} />);
    fireEvent.click(screen.getByRole("tab", { name: "New folder" }));
    fireEvent.change(screen.getByPlaceholderText("Website refresh"), { target: { value: "My Site" } });
    fireEvent.click(screen.getByRole("button", { name: "Create project" }));
    await screen.findByText("Project paths cannot contain spaces.");
    expect(created).not.toHaveBeenCalled();
    expect(fake.calls.find((c) => c[0] === "desktop_project_create_new")?.[1]).toEqual({
      name: "My Site",
      parentDir: null,
    });
  });

  it("moves a session and names its project, or fails with the fixed sentence", async () => {
    fake.answer.set("desktop_chat_move_session_to_project", () => ({ sessions: [{ id: "s1", projectRoot: "/w/p" }] }));
    expect(await moveSessionToProject("s1", "~/p")).toMatchObject({ projectId: "project:/w/p", sessionId: "s1" });
    fake.answer.set("desktop_chat_move_session_to_project", () => {
      throw "";
    });
    await expect(moveSessionToProject("s1", "/w/p")).rejects.toThrow("Unable to move session to project");
  });
});
