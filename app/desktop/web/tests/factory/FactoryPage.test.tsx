import { afterEach, describe, expect, it } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { builderModelDefault } from "../../src/factory/builderComposer";
import { FactoryPage } from "../../src/factory/FactoryPage";
import { installFakeDesktop } from "../support/fakeDesktop";
import { BuildFiles } from "../../src/factory/AgentFiles";
import { FactoryWorkspace } from "../../src/factory/FactoryWorkspace";

type Json = Record<string, unknown>;

function installBridge(answers: Record<string, (args: Json) => unknown>) {
  const calls: Array<[string, Json]> = [];
  Object.defineProperty(window, "__TAMSU__", {
    configurable: true,
    value: {
      label: "main",
      invoke: async (name: string, args?: Json) => {
        calls.push([name, args ?? {}]);
        const answer = answers[name];
        if (!answer) throw new Error(`no answer for ${name}`);
        return answer(args ?? {});
      },
      listen: async () => () => {},
    },
  });
  return calls;
}

afterEach(() => delete (window as { __TAMSU__?: unknown }).__TAMSU__);

const skill = {
  id: "skill:1",
  name: "notes",
  description: "Take notes",
  enabled: false,
  origin: "community",
  scope: "global",
  sourceLabel: "settings:global",
  provider: "clawhub",
  fileCount: 2,
};
const status = {
  draftId: "d1",
  targetKey: "account:acct_1:skill:skill%3A1",
  sessionId: "b1",
  lifecycle: "draft",
  publishReady: false,
  validation: {
    valid: true,
    fingerprint: "f1",
    files: [{ path: "skills/notes/SKILL.md", kind: "skill", valid: false }],
  },
  testReport: null as null | { passed: boolean; fingerprint: string; summary: string },
  draft: {
    name: "notes skill",
    role: "Reusable Tamsu skill",
    description: "",
    systemPrompt: "",
    access: "only-me",
    provider: null,
    model: null,
    thinking: null,
    tools: [],
    plugins: [],
    skills: [],
  },
};

describe("the Factory page", () => {
  it("shows an installed skill's files and opens it in Build with its SKILL.md as the seed", async () => {
    const calls = installBridge({
      desktop_skill_library_list: () => [skill],
      desktop_agent_builder_list: () => [
        {
          draftId: "t1",
          targetKey: "account:acct_1:tool:tool%3Aclock",
          sessionId: "s9",
          artifactKind: "tool",
          name: "clock",
          lifecycle: "published",
          updatedAtMs: 1,
          available: true,
        },
      ],
      desktop_skill_library_detail: () => ({
        files: [
          { path: "SKILL.md", text: true },
          { path: "notes.txt", text: true },
          { path: "logo.png", text: false },
        ],
        skillMd: "---\nname: notes\n---\n# Notes",
      }),
      desktop_skill_library_read_file: ({ path }) => (path === "notes.txt" ? "plain text" : Promise.reject("no")),
      desktop_agent_builder_resolve: () => null,
      desktop_agent_builder_open: () => ({
        status,
        session: { id: "b1", messages: [{ role: "user", text: "Tighten it", entryId: "e1" }] },
      }),
      desktop_agent_builder_open_session: () => ({ status, session: { id: "s9", messages: [] } }),
      desktop_agent_builder_read_file: () => "---\nname: notes\n---",
      desktop_chat_pick_attachment_paths: () =>
        picks++ === 0 ? Promise.reject("picker gone") : ["/home/u/notes.md", "/home/u/notes.md"],
      desktop_chat_store_attachment_path: ({ path, name }) => ({ path, name, sizeBytes: 3, mimeType: "text/markdown" }),
      desktop_chat_start_message: () => ({ turnId: "t1" }),
      desktop_chat_turn_state: () => ({ completed: true, succeeded: true }),
      desktop_agent_builder_status: () => status,
      desktop_chat_session_detail: () => ({
        id: "b1",
        messages: [{ role: "user", text: "Tighten it", entryId: "e1" }],
      }),
    });
    let picks = 0;
    render(<FactoryPage accountId="acct_1" />);
    fireEvent.click(await screen.findByRole("tab", { name: "Lib 2" }));
    expect(screen.getByRole("tab", { name: "Tools 1" })).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Search skills"), { target: { value: "nothing like it" } });
    expect(screen.getByText("No skills match this search.")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Search skills"), { target: { value: "NOTES" } });
    expect(screen.queryByText("No skills match this search.")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /^notes/ }));
    await screen.findByText(/# Notes/);
    expect(screen.getByText("Clawhub".toLowerCase())).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: "notes.txt" }));
    await screen.findByText("plain text");
    fireEvent.click(screen.getByRole("tab", { name: "logo.png" }));
    expect(screen.getByText("No text preview is available.")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Edit in Build" }));
    await waitFor(() => expect(calls.some(([name]) => name === "desktop_agent_builder_open")).toBe(true));
    const [, opened] = calls.find(([name]) => name === "desktop_agent_builder_open")!;
    expect(opened.targetKey).toBe("account:acct_1:skill:skill%3A1");
    expect((opened.seed as { skills: Array<{ path: string; content: string }> }).skills).toEqual([
      {
        name: "notes",
        description: "Take notes",
        path: "skills/notes/SKILL.md",
        content: "---\nname: notes\n---\n# Notes",
      },
    ]);
    await screen.findByText("Tighten it");
    expect(screen.getByRole("button", { name: "skills/notes/SKILL.md, needs attention" })).toBeTruthy();
    expect(screen.getByPlaceholderText("Ask Tamsu Factory to build or refine New skill…")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Publish skill" })).toHaveProperty("disabled", true);

    // Files for the builder: a failed picker says so; a file chosen twice is listed once; Enter sends it without text.
    fireEvent.click(screen.getByRole("button", { name: "Attach files" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Unable to choose files.");
    fireEvent.click(screen.getByRole("button", { name: "Attach files" }));
    await screen.findByRole("button", { name: "Remove notes.md" });
    expect(screen.getAllByRole("listitem").filter((li) => li.textContent?.startsWith("notes.md"))).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Send to Tamsu Factory" })).toHaveProperty("disabled", false);
    fireEvent.keyDown(screen.getByLabelText("Message Tamsu Factory"), { key: "Enter" });
    await waitFor(() => expect(calls.some(([name]) => name === "desktop_chat_start_message")).toBe(true));
    expect(calls.find(([name]) => name === "desktop_chat_start_message")![1]).toMatchObject({
      sessionId: "b1",
      text: "",
      attachmentPaths: ["/home/u/notes.md"],
    });
    await waitFor(() => expect(screen.queryByRole("button", { name: "Remove notes.md" })).toBeNull());

    fireEvent.click(screen.getByRole("tab", { name: /^Lib/ }));
    fireEvent.click(screen.getByRole("tab", { name: "Tools 1" }));
    fireEvent.click(screen.getByRole("button", { name: /^clock/ }));
    expect(screen.getAllByText("Published Tamsu Factory tool definition.", { selector: "p" })).toHaveLength(2);
    expect(screen.getByText("tool:clock", { selector: "dd" })).toBeTruthy();

    // A listed build opens with the seed of the library item it edits.
    fireEvent.click(screen.getByRole("tab", { name: "Build" }));
    fireEvent.click(screen.getByRole("button", { name: /^clock/ }));
    await waitFor(() =>
      expect(calls.filter(([name]) => name === "desktop_agent_builder_open_session")).toHaveLength(1),
    );
    const [, summary] = calls.find(([name]) => name === "desktop_agent_builder_open_session")!;
    expect(summary).toMatchObject({
      targetKey: "account:acct_1:tool:tool%3Aclock",
      sessionId: "s9",
      seed: {
        name: "clock",
        tools: ["clock"],
        systemPrompt:
          "Maintain the clock tool. Keep its purpose, inputs, outputs, boundaries, and setup requirements explicit.",
      },
    });
  });
  it("keeps each library section's search when switching sections", async () => {
    installBridge({
      desktop_skill_library_list: () => [skill],
      desktop_agent_builder_list: () => [
        {
          draftId: "t1",
          targetKey: "account:acct_1:tool:tool%3Aclock",
          sessionId: "s9",
          artifactKind: "tool",
          name: "clock",
          lifecycle: "published",
          updatedAtMs: 1,
          available: true,
        },
      ],
    });
    render(<FactoryPage accountId="acct_1" />);
    fireEvent.click(await screen.findByRole("tab", { name: "Lib 2" }));
    fireEvent.change(screen.getByLabelText("Search skills"), { target: { value: "note" } });
    fireEvent.click(screen.getByRole("tab", { name: "Tools 1" }));
    expect(screen.getByLabelText("Search tools")).toHaveProperty("value", "");
    expect(screen.getByRole("button", { name: /^clock/ })).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Search tools"), { target: { value: "zzz" } });
    expect(screen.getByText("No tools match this search.")).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: "Plugins 0" }));
    expect(screen.getByLabelText("Search plugins")).toHaveProperty("value", "");
    fireEvent.click(screen.getByRole("tab", { name: "Skills 1" }));
    expect(screen.getByLabelText("Search skills")).toHaveProperty("value", "note");
    // Leaving the Lib section and coming back keeps them too.
    fireEvent.click(screen.getByRole("tab", { name: "Build" }));
    fireEvent.click(screen.getByRole("tab", { name: "Lib 2" }));
    fireEvent.click(screen.getByRole("tab", { name: "Tools 1" }));
    expect(screen.getByLabelText("Search tools")).toHaveProperty("value", "zzz");
  });

  it("brings each list back to where it was scrolled", async () => {
    installBridge({
      desktop_skill_library_list: () => [skill],
      desktop_agent_builder_list: () => [
        {
          draftId: "t1",
          targetKey: "account:acct_1:tool:tool%3Aclock",
          sessionId: "s9",
          artifactKind: "tool",
          name: "clock",
          lifecycle: "published",
          updatedAtMs: 1,
          available: true,
        },
      ],
    });
    const { container } = render(<FactoryPage accountId="acct_1" />);
    const scrollTo = (list: Element, top: number) => {
      list.scrollTop = top;
      fireEvent.scroll(list);
    };
    scrollTo((await screen.findByRole("button", { name: /^clock/ })).closest("ul")!, 40);
    fireEvent.click(screen.getByRole("tab", { name: /^Lib/ }));
    const libList = () => screen.getByRole("button", { name: /^notes/ }).closest("ul")!;
    scrollTo(libList(), 25);
    fireEvent.click(screen.getByRole("tab", { name: "Tools 1" }));
    expect(screen.getByRole("button", { name: /^clock/ }).closest("ul")!.scrollTop).toBe(0);
    fireEvent.click(screen.getByRole("tab", { name: "Skills 1" }));
    expect(libList().scrollTop).toBe(25);
    fireEvent.click(screen.getByRole("tab", { name: "Build" }));
    expect(container.querySelector(".tamsu-build-list")!.scrollTop).toBe(40);
  });
});

describe("routing into a build", () => {
  it("says it is opening the exact build conversation while the build is looked up", async () => {
    let answerResolve: (value: unknown) => void = () => {};
    const calls = installBridge({
      desktop_skill_library_list: () => [skill],
      desktop_agent_builder_list: () => [],
      desktop_skill_library_detail: () => ({ files: [{ path: "SKILL.md", text: true }], skillMd: "# Notes" }),
      desktop_agent_builder_resolve: () => new Promise((resolve) => (answerResolve = resolve)),
      desktop_agent_builder_open_session: () => ({ status, session: { id: "s9", messages: [] } }),
    });
    render(<FactoryPage accountId="acct_1" />);
    fireEvent.click(await screen.findByRole("tab", { name: "Lib 1" }));
    fireEvent.click(screen.getByRole("button", { name: /^notes/ }));
    fireEvent.click(await screen.findByRole("button", { name: "Edit in Build" }));
    expect((await screen.findByRole("status")).textContent).toBe("Opening the exact Factory build conversation…");
    await waitFor(() => expect(calls.some(([name]) => name === "desktop_agent_builder_resolve")).toBe(true));
    answerResolve({
      draftId: "d1",
      targetKey: "account:acct_1:skill:skill%3A1",
      sessionId: "s9",
      artifactKind: "skill",
      name: "notes",
      lifecycle: "draft",
      updatedAtMs: 1,
      available: true,
    });
    await waitFor(() => expect(calls.some(([name]) => name === "desktop_agent_builder_open_session")).toBe(true));
    await waitFor(() => expect(screen.queryByText("Opening the exact Factory build conversation…")).toBeNull());
  });

  it("finds a build made since the list was read in the reloaded list before asking the back end", async () => {
    const build = {
      draftId: "d1",
      targetKey: "account:acct_1:skill:skill%3A1",
      sessionId: "s9",
      artifactKind: "skill",
      name: "notes",
      lifecycle: "draft",
      updatedAtMs: 1,
      available: true,
    };
    let lists = 0;
    const calls = installBridge({
      desktop_skill_library_list: () => [skill],
      desktop_agent_builder_list: () => (lists++ === 0 ? [] : [build]),
      desktop_skill_library_detail: () => ({ files: [{ path: "SKILL.md", text: true }], skillMd: "# Notes" }),
      desktop_agent_builder_resolve: () => null,
      desktop_agent_builder_open_session: () => ({ status, session: { id: "s9", messages: [] } }),
    });
    render(<FactoryPage accountId="acct_1" />);
    fireEvent.click(await screen.findByRole("tab", { name: "Lib 1" }));
    fireEvent.click(screen.getByRole("button", { name: /^notes/ }));
    fireEvent.click(await screen.findByRole("button", { name: "Edit in Build" }));
    await waitFor(() => expect(calls.some(([name]) => name === "desktop_agent_builder_open_session")).toBe(true));
    expect(calls.find(([name]) => name === "desktop_agent_builder_open_session")![1]).toMatchObject({
      targetKey: build.targetKey,
      sessionId: "s9",
    });
    expect(calls.some(([name]) => name === "desktop_agent_builder_resolve")).toBe(false);
  });
});

describe("a new agent build", () => {
  it("keeps an edited prompt and an added tool in the draft, then publishes the agent to the cloud directory", async () => {
    const { createFakeCloud } = await import("../../fakes/fake-cloud.mjs");
    const { CloudAccount } = await import("../../src/cloud/account");
    const { CloudApiClient } = await import("../../src/cloud/api");
    const { cloudSessionStore } = await import("../../src/cloud/sessionStore");
    const { CurrentAccount } = await import("../../src/window/currentAccount");
    const cloud = createFakeCloud();
    const origin = `http://127.0.0.1:${await cloud.listen(0)}`;
    try {
      const desktop = installFakeDesktop();
      const account = new CloudAccount({ client: new CloudApiClient({ origin }), reload: () => {} });
      await account.start();
      await account.signUp({ email: "maker@example.test", password: "correct horse", displayName: "Maker" });
      const accountId = String(account.state.account?.accountId);
      let current = {
        ...status,
        targetKey: `account:${accountId}:create:agent:r1`,
        validation: { valid: true, fingerprint: "f1", files: [] },
        draft: { ...status.draft, name: "New agent", role: "Tamsu agent" },
      };
      const calls = desktop.calls as Array<[string, Json]>;
      const answers: Record<string, (args: Json) => unknown> = {
        desktop_skill_library_list: () => [],
        desktop_agent_builder_list: () => [],
        desktop_agent_builder_open: () => ({ status: current, session: { id: "b1", messages: [] } }),
        desktop_agent_builder_update_draft: ({ draft }) =>
          (current = {
            ...current,
            draft: draft as typeof current.draft,
            validation: { ...current.validation, fingerprint: `${current.validation.fingerprint}+` },
          }),
        desktop_agent_builder_status: () => current,
        desktop_agent_builder_test: () =>
          (current = {
            ...current,
            publishReady: true,
            testReport: { passed: true, fingerprint: current.validation.fingerprint, summary: "ok" },
          }),
        desktop_agent_builder_retarget: ({ targetKey }) => (current = { ...current, targetKey: String(targetKey) }),
        desktop_agent_builder_mark_published: () => (current = { ...current, lifecycle: "published" }),
      };
      for (const [name, answer] of Object.entries(answers)) desktop.answer.set(name, (args) => answer(args ?? {}));
      render(
        <CurrentAccount.Provider value={account}>
          <FactoryPage accountId={accountId} />
        </CurrentAccount.Provider>,
      );
      fireEvent.click(screen.getByRole("button", { name: "Start a new Factory build" }));
      fireEvent.click(screen.getByRole("menuitem", { name: /New agent/ }));
      fireEvent.click(await screen.findByRole("button", { name: "Edit system prompt" }));
      fireEvent.change(screen.getByLabelText("Instructions"), { target: { value: "Plan trips." } });
      fireEvent.click(screen.getByRole("button", { name: "Keep in draft" }));
      await screen.findByText("Plan trips.");
      // Each kept edit is reported once the draft has it; the access change by its own notice.
      await screen.findByText("Saved to the private agent draft.");
      // Access through its menu, moved with the arrow keys.
      expect(
        screen.getByText("Only you can use this agent. It stays synced privately to your Cloud account."),
      ).toBeTruthy();
      fireEvent.click(screen.getByRole("button", { name: "Edit access" }));
      const [onlyMe, mention] = screen.getAllByRole("menuitemradio");
      expect(document.activeElement).toBe(onlyMe);
      fireEvent.keyDown(onlyMe, { key: "ArrowDown" });
      expect(document.activeElement).toBe(mention);
      fireEvent.keyDown(mention, { key: "ArrowDown" });
      expect(document.activeElement).toBe(onlyMe);
      fireEvent.keyDown(onlyMe, { key: "ArrowUp" });
      fireEvent.click(document.activeElement as HTMLElement);
      await screen.findByText("People in contact and group chats that include you can @mention this agent.");
      await screen.findByText("Access change added to the reviewable draft.");
      // The avatar: an oversized upload is refused before any processing; a new random one is kept for publishing.
      const upload = screen.getByLabelText("Upload agent avatar") as HTMLInputElement;
      fireEvent.change(upload, {
        target: { files: [new File([new Uint8Array(3 * 1024 * 1024)], "big.png", { type: "image/png" })] },
      });
      expect((await screen.findByRole("alert")).textContent).toBe("Avatar source must be 2 MiB or smaller.");
      fireEvent.click(screen.getByRole("button", { name: "Generate random agent avatar" }));
      fireEvent.click(screen.getByRole("tab", { name: "Capabilities" }));
      fireEvent.click(screen.getByRole("switch", { name: "Add web_search to this agent" }));
      await screen.findByRole("switch", { name: "Remove web_search from this agent" });
      // A capability added from a repository by its last segment, then renamed.
      fireEvent.click(screen.getByRole("button", { name: "Add capability" }));
      fireEvent.click(screen.getByLabelText("Repository"));
      fireEvent.change(screen.getByPlaceholderText("github:team/review-skill"), {
        target: { value: "github:team/Review-Skill.git/" },
      });
      fireEvent.click(screen.getByRole("button", { name: "Add to draft" }));
      await screen.findByRole("switch", { name: "Remove review-skill from this agent" });
      fireEvent.click(screen.getByRole("button", { name: "Edit review-skill" }));
      fireEvent.change(screen.getByLabelText("Capability name"), { target: { value: "Code Review" } });
      fireEvent.click(screen.getByRole("button", { name: "Save to draft" }));
      await screen.findByRole("switch", { name: "Remove code-review from this agent" });
      fireEvent.click(screen.getByRole("switch", { name: "Remove code-review from this agent" }));
      await waitFor(() =>
        expect(screen.queryByRole("switch", { name: "Remove code-review from this agent" })).toBeNull(),
      );
      const updates = calls.filter(([name]) => name === "desktop_agent_builder_update_draft");
      expect(updates.map(([, a]) => a.expectedFingerprint)).toEqual([
        "f1",
        "f1+",
        "f1++",
        "f1+++",
        "f1++++",
        "f1+++++",
      ]);
      fireEvent.click(screen.getByRole("button", { name: "Publish agent" }));
      const done = await screen.findByText("New agent was created and is ready.", {}, { timeout: 5000 });
      expect(done).toBeTruthy();
      const created = (
        (await (await fetch(`${origin}/__fake/log`)).json()) as Array<{
          method: string;
          path: string;
          body: Record<string, unknown>;
        }>
      ).find((e) => e.method === "POST" && e.path === "/v1/cloud/agents")!;
      expect(created.body.avatarMutation).toMatchObject({ action: "regenerate", expectedVersion: 0 });
      expect(String((created.body.avatarMutation as { seed?: unknown }).seed)).toMatch(/^[0-9a-f-]{36}$/);
      expect(created.body).toMatchObject({
        accessScope: "participant_conversations",
        name: "New agent",
        role: "Tamsu agent",
        systemPrompt: "Plan trips.",
        modelRouting: { tools: ["web_search"], plugins: [] },
      });
      expect(String(calls.find(([name]) => name === "desktop_agent_builder_retarget")?.[1].targetKey)).toMatch(
        new RegExp(`^account:${accountId}:agent:cloud_agent_[0-9a-f]{12}$`),
      );
      // The new agent is listed and inspected in Agent, and opens in Build under its own key.
      answers.desktop_agent_builder_resolve = () => null;
      desktop.answer.set("desktop_agent_builder_resolve", () => null);
      // Beside the own local agent of this desktop.
      fireEvent.click(await screen.findByRole("tab", { name: "Agent 2" }));
      fireEvent.click(screen.getByRole("button", { name: /^New agent/ }));
      expect(screen.getByText("Plan trips.")).toBeTruthy();
      expect(screen.getByText("web_search")).toBeTruthy();
      fireEvent.click(screen.getByRole("button", { name: "Edit in Build" }));
      await waitFor(() => expect(calls.filter(([name]) => name === "desktop_agent_builder_open")).toHaveLength(2));
      const reopened = calls.filter(([name]) => name === "desktop_agent_builder_open")[1][1];
      expect(String(reopened.targetKey)).toMatch(new RegExp(`^account:${accountId}:agent:cloud_agent_[0-9a-f]{12}$`));
      expect(reopened.seed).toMatchObject({
        name: "New agent",
        systemPrompt: "Plan trips.",
        tools: ["web_search"],
        access: "participant-conversations",
      });
      await cloudSessionStore.reset();
    } finally {
      await cloud.close();
    }
  }, 15000);
});

describe("the own local agent", () => {
  it("is listed and inspected, opens in Build with its skills, counts only skill changes and publishes them to the runtime", async () => {
    const chatState = {
      localAgent: { label: "Juno", defaultModel: "gpt-5", defaultProvider: "openai" },
      modelOptions: [
        {
          value: "openai/gpt-5",
          label: "gpt-5",
          detail: "",
          provider: "openai",
          providerLabel: "OpenAI",
          thinkingLevels: ["low", "medium", "high"],
        },
        {
          value: "claude/opus",
          label: "opus",
          detail: "",
          provider: "claude",
          providerLabel: "Claude",
          thinkingLevels: [],
        },
      ],
    };
    const store = { subscribe: () => () => {}, getSnapshot: () => ({ chatState }), applyChatState: () => {} };
    const library = [
      { ...skill, id: "skill:notes", name: "notes", enabled: true },
      { ...skill, id: "skill:maps", name: "maps", enabled: false },
    ];
    let current = { ...status, targetKey: "account:acct_1:agent:desktop%3Alocal-agent", draft: { ...status.draft } };
    const calls = installBridge({
      desktop_skill_library_list: () => library,
      desktop_agent_builder_list: () => [],
      desktop_agent_builder_resolve: () => null,
      desktop_agent_builder_open: ({ seed }) =>
        (current = { ...current, draft: seed as typeof current.draft }) && {
          status: current,
          session: {
            id: "b1",
            provider: "claude",
            model: "opus",
            messages: [],
            contextWindowStatus: { contextWindow: 200000, usedTokens: 50000, usedPercent: 25, autoCompaction: true },
          },
        },
      desktop_agent_builder_update_draft: ({ draft }) =>
        (current = { ...current, draft: draft as typeof current.draft }),
      desktop_agent_builder_status: () => current,
      desktop_skill_library_set_enabled: () => null,
      desktop_chat_rename_agent: () => null,
      desktop_chat_state: () => chatState,
      desktop_chat_session_detail: () => ({
        id: "b1",
        provider: "claude",
        model: "opus",
        messages: [],
        contextWindowStatus: { contextWindow: 200000, usedTokens: 50000, usedPercent: 25, autoCompaction: true },
      }),
      desktop_chat_start_message: () => ({ turnId: "t1" }),
      desktop_chat_turn_state: () => ({ completed: true, succeeded: true }),
    });
    render(<FactoryPage accountId="acct_1" store={store as never} />);
    fireEvent.click(await screen.findByRole("tab", { name: "Agent 1" }));
    await screen.findByText("Local desktop agent · 1 capabilities");
    fireEvent.change(screen.getByLabelText("Search agents"), { target: { value: "nobody" } });
    expect(screen.getByText("No agents match this search.")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Search agents"), { target: { value: "ACTIVE" } });
    fireEvent.click(screen.getByRole("button", { name: /^Juno/ }));
    expect(screen.getByText("Only me")).toBeTruthy();
    expect(screen.getByText("Local runtime")).toBeTruthy();
    expect(screen.getByText("gpt-5")).toBeTruthy();
    expect(screen.getByText("notes")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Edit in Build" }));
    await waitFor(() => expect(calls.some(([name]) => name === "desktop_agent_builder_open")).toBe(true));
    const [, opened] = calls.find(([name]) => name === "desktop_agent_builder_open")!;
    expect(opened.targetKey).toBe("account:acct_1:agent:desktop%3Alocal-agent");
    expect(opened.seed).toMatchObject({
      name: "Juno",
      model: "gpt-5",
      provider: "openai",
      skills: [{ name: "notes", path: "skills/notes/SKILL.md" }],
    });
    await screen.findByText("0 changes ready to review");
    expect(screen.queryByRole("button", { name: "Publish" })).toBeNull();
    // The builder's context window, from its session.
    await screen.findByRole("button", { name: "Context window" });
    // The builder's route: a chosen model with its provider and the thinking level.
    fireEvent.change(screen.getByLabelText("Tamsu Factory model"), { target: { value: "claude/opus" } });
    fireEvent.change(screen.getByLabelText("Tamsu Factory thinking"), { target: { value: "high" } });
    fireEvent.change(screen.getByLabelText("Message Tamsu Factory"), { target: { value: "Keep it short" } });
    fireEvent.keyDown(screen.getByLabelText("Message Tamsu Factory"), { key: "Enter" });
    await waitFor(() => expect(calls.some(([name]) => name === "desktop_chat_start_message")).toBe(true));
    expect(calls.find(([name]) => name === "desktop_chat_start_message")![1].route).toEqual({
      model: "claude/opus",
      authProvider: "anthropic",
      authChoice: null,
      thinking: "high",
    });
    // A name alone is no change this runtime takes; a skill is.
    fireEvent.click(screen.getByRole("button", { name: "Edit agent name" }));
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "Juno Two" } });
    fireEvent.click(screen.getByRole("button", { name: "Keep in draft" }));
    await screen.findAllByText("Juno Two");
    expect(screen.getByText("0 changes ready to review")).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: "Capabilities" }));
    fireEvent.click(screen.getByRole("switch", { name: "Remove notes from this agent" }));
    await screen.findByRole("switch", { name: "Add notes to this agent" });
    fireEvent.click(screen.getByRole("switch", { name: "Add maps to this agent" }));
    await screen.findByRole("switch", { name: "Remove maps from this agent" });
    expect(screen.queryByRole("button", { name: "Add capability" })).toBeNull();
    fireEvent.click(screen.getByRole("tab", { name: "Blueprint" }));
    expect(screen.getByText("1 change ready to review")).toBeTruthy();
    expect(screen.getByText("1 unpublished change")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Publish" }));
    await screen.findByText("Juno Two is published and ready.");
    expect(calls.filter(([name]) => name === "desktop_skill_library_set_enabled").map(([, a]) => a)).toEqual([
      { name: "notes", enabled: false },
      { name: "maps", enabled: true },
    ]);
    expect(calls.find(([name]) => name === "desktop_chat_rename_agent")?.[1]).toEqual({ name: "Juno Two" });
    expect(calls.some(([name]) => name === "desktop_agent_builder_mark_published")).toBe(false);
  });
});

// The local agent's build: a builder that keeps the draft it is given, over identity files held in memory.
function localAgentBuild(
  targetKey: string,
  files: Record<string, string>,
  chatState: unknown,
): Record<string, (args: Json) => unknown> {
  let current = { ...status, targetKey, draft: { ...status.draft } };
  return {
    desktop_agent_builder_list: () => [],
    desktop_agent_builder_resolve: () => null,
    desktop_agent_builder_open: ({ seed }) =>
      (current = { ...current, draft: seed as typeof current.draft }) && {
        status: current,
        session: { id: "b1", messages: [] },
      },
    desktop_agent_builder_update_draft: ({ draft }) => (current = { ...current, draft: draft as typeof current.draft }),
    desktop_agent_builder_status: () => current,
    desktop_chat_session_detail: () => ({ id: "b1", messages: [] }),
    desktop_chat_state: () => (typeof chatState === "function" ? chatState() : chatState),
    desktop_read_workspace_text_file: ({ path }) =>
      String(path) in files
        ? files[String(path)]
        : Promise.reject("Reading is only allowed for agent identity and config files"),
    desktop_write_workspace_text_file: ({ path, contents }) => void (files[String(path)] = String(contents)),
  };
}

describe("the own local agent with a configuration file", () => {
  const configPath = ".tamsu/agent/config.json";
  const profile = {
    label: "Juno",
    systemPrompt: "The runtime's prompt.",
    identityFiles: ["AGENTS.md", configPath, "notes/plan.txt"],
    lastActivities: ["Model: openai/gpt-5"],
    defaultModel: "gpt-5",
    defaultProvider: "openai",
  };

  it("shows the file's values, edits identity files, publishes into the file with its history and stores a chosen avatar", async () => {
    localStorage.clear();
    const { createFakeCloud } = await import("../../fakes/fake-cloud.mjs");
    const { CloudAccount } = await import("../../src/cloud/account");
    const { CloudApiClient } = await import("../../src/cloud/api");
    const { cloudSessionStore } = await import("../../src/cloud/sessionStore");
    const { CurrentAccount } = await import("../../src/window/currentAccount");
    const cloud = createFakeCloud();
    const origin = `http://127.0.0.1:${await cloud.listen(0)}`;
    try {
      const desktop = installFakeDesktop();
      const account = new CloudAccount({ client: new CloudApiClient({ origin }), reload: () => {} });
      await account.start();
      await account.signUp({ email: "juno@example.test", password: "correct horse", displayName: "Juno's owner" });
      const accountId = String(account.state.account?.accountId);
      const files: Record<string, string> = {
        "AGENTS.md": "# Agents\n",
        [configPath]: JSON.stringify({
          systemPrompt: "Plan trips.",
          loadedSkills: ["notes"],
          loadedTools: ["read"],
          loadedPlugins: [],
          editHistory: [],
        }),
      };
      const chatState = { localAgent: profile, modelOptions: [] };
      const store = { subscribe: () => () => {}, getSnapshot: () => ({ chatState }), applyChatState: () => {} };
      const answers: Record<string, (args: Json) => unknown> = {
        desktop_skill_library_list: () => [{ ...skill, id: "skill:notes", name: "notes", enabled: true }],
        ...localAgentBuild(`account:${accountId}:agent:desktop%3Alocal-agent`, files, chatState),
      };
      for (const [name, answer] of Object.entries(answers)) desktop.answer.set(name, (args) => answer(args ?? {}));
      const calls = desktop.calls as Array<[string, Json]>;
      render(
        <CurrentAccount.Provider value={account}>
          <FactoryPage accountId={accountId} store={store as never} />
        </CurrentAccount.Provider>,
      );
      fireEvent.click(await screen.findByRole("tab", { name: /^Agent/ }));
      fireEvent.click(screen.getByRole("button", { name: /^Juno/ }));
      // The account's own agent stands for the local agent, reached in the local chat.
      expect(screen.getByText("My agent", { selector: "p" })).toBeTruthy();
      expect(screen.getByText("Direct local chat")).toBeTruthy();
      // The file's prompt and tools, not the runtime's.
      await screen.findByText("Plan trips.");
      expect(screen.getByText("read")).toBeTruthy();
      expect(screen.getByText("notes/plan.txt")).toBeTruthy();
      expect(screen.queryByRole("button", { name: /^plan\.txt/ })).toBeNull();

      // An identity file: edited, reverted, edited again and saved.
      fireEvent.click(screen.getByRole("button", { name: /^AGENTS\.md/ }));
      await screen.findByText("# Agents");
      fireEvent.click(screen.getByRole("button", { name: "Edit file" }));
      fireEvent.change(screen.getByLabelText("Contents of AGENTS.md"), { target: { value: "# Agents\nBe kind.\n" } });
      expect(screen.getByRole("status").textContent).toBe("Unsaved file changes");
      fireEvent.click(screen.getByRole("button", { name: "Discard" }));
      expect(screen.getByRole("status").textContent).toBe("Reverted file draft");
      expect(screen.getByText("# Agents")).toBeTruthy();
      fireEvent.click(screen.getByRole("button", { name: "Edit file" }));
      fireEvent.change(screen.getByLabelText("Contents of AGENTS.md"), { target: { value: "# Agents\nBe kind.\n" } });
      fireEvent.click(screen.getByRole("button", { name: "Save file" }));
      await waitFor(() => expect(screen.getAllByRole("status").map((s) => s.textContent)).toContain("Saved AGENTS.md"));
      expect(files["AGENTS.md"]).toBe("# Agents\nBe kind.\n");
      // Saving the configuration file reads it again.
      fireEvent.click(screen.getByRole("button", { name: /^config\.json/ }));
      fireEvent.click(await screen.findByRole("button", { name: "Edit file" }));
      fireEvent.change(screen.getByLabelText(`Contents of ${configPath}`), {
        target: { value: JSON.stringify({ systemPrompt: "Plan short trips.", loadedTools: ["read"] }) },
      });
      fireEvent.click(screen.getByRole("button", { name: "Save file" }));
      await waitFor(() =>
        expect(screen.getAllByRole("status").map((s) => s.textContent)).toContain(
          `Loaded updated config from ${configPath}`,
        ),
      );
      await screen.findByText("Plan short trips.");

      fireEvent.click(screen.getByRole("button", { name: "Edit in Build" }));
      await waitFor(() => expect(calls.some(([name]) => name === "desktop_agent_builder_open")).toBe(true));
      expect(calls.find(([name]) => name === "desktop_agent_builder_open")![1].seed).toMatchObject({
        systemPrompt: "Plan short trips.",
        tools: ["read"],
        skills: [{ name: "notes" }],
      });
      fireEvent.click(await screen.findByRole("button", { name: "Edit system prompt" }));
      fireEvent.change(screen.getByLabelText("Instructions"), { target: { value: "Plan shorter trips." } });
      fireEvent.click(screen.getByRole("button", { name: "Keep in draft" }));
      await screen.findByText("Plan shorter trips.");
      // Kept as the agent's unsaved edits until published.
      await waitFor(() =>
        expect(JSON.parse(localStorage.getItem("tamsu.agent-config-drafts.v1") ?? "{}")["desktop:local-agent"]).toEqual(
          { systemPrompt: "Plan shorter trips." },
        ),
      );
      // Its access can be changed (the window remembers it); without a settings file its route cannot.
      expect(screen.getByRole("button", { name: "Edit access" })).toBeTruthy();
      expect(screen.queryByRole("button", { name: "Edit model routing" })).toBeNull();
      fireEvent.click(screen.getByRole("button", { name: "Generate random agent avatar" }));
      fireEvent.click(screen.getByRole("tab", { name: "Capabilities" }));
      expect(screen.getByRole("button", { name: "Add capability" })).toBeTruthy();
      fireEvent.click(screen.getByRole("switch", { name: "Add bash to this agent" }));
      await screen.findByRole("switch", { name: "Remove bash from this agent" });
      fireEvent.click(screen.getByRole("tab", { name: "Blueprint" }));
      expect(screen.getByText("3 changes ready to review")).toBeTruthy();
      expect(screen.getByText("Generated avatar")).toBeTruthy();
      fireEvent.click(screen.getByRole("button", { name: "Publish" }));
      await screen.findByText("Juno is published and ready.", {}, { timeout: 5000 });

      const written = JSON.parse(files[configPath]);
      expect(written).toMatchObject({
        systemPrompt: "Plan shorter trips.",
        loadedTools: ["bash", "read"],
        loadedSkills: ["notes"],
      });
      expect(written.editHistory).toEqual([
        { path: configPath, action: "Published Factory draft", timestamp: expect.any(String) },
      ]);
      const log = (await (await fetch(`${origin}/__fake/log`)).json()) as Array<{
        method: string;
        path: string;
        body: Record<string, unknown>;
      }>;
      const patch = log.find(
        (e) => e.method === "PATCH" && e.path === "/v1/cloud/auth/me" && e.body.agentAvatarMutation,
      );
      expect(patch?.body.agentAvatarMutation).toMatchObject({
        action: "regenerate",
        seed: expect.stringMatching(/^[0-9a-f-]{36}$/),
      });
      expect(calls.some(([name]) => name === "desktop_agent_builder_mark_published")).toBe(false);
      expect(JSON.parse(localStorage.getItem("tamsu.agent-config-drafts.v1") ?? "{}")).toEqual({});
      fireEvent.click(screen.getByRole("tab", { name: "History" }));
      expect(screen.getByText("Change history")).toBeTruthy();
      expect(screen.getByText("Published Factory draft")).toBeTruthy();

      // The next avatar is sent with the version the first one made.
      fireEvent.click(screen.getByRole("tab", { name: "Blueprint" }));
      fireEvent.click(screen.getByRole("button", { name: "Generate random agent avatar" }));
      fireEvent.click(screen.getByRole("button", { name: "Publish" }));
      await waitFor(async () => {
        const again = ((await (await fetch(`${origin}/__fake/log`)).json()) as typeof log).filter(
          (e) => e.method === "PATCH" && e.body.agentAvatarMutation,
        );
        expect(again.map((e) => (e.body.agentAvatarMutation as { expectedVersion?: number }).expectedVersion)).toEqual([
          undefined,
          1,
        ]);
      });
      await cloudSessionStore.reset();
    } finally {
      await cloud.close();
    }
  }, 20000);

  it("saves its default model into its settings file and remembers its fallback model and access", async () => {
    localStorage.clear();
    const settingsPath = ".tamsu/settings.json";
    const files: Record<string, string> = { [settingsPath]: JSON.stringify({ agent_name: "Juno" }) };
    const calls = installBridge({
      desktop_skill_library_list: () => [],
      ...localAgentBuild("account:acct_1:agent:desktop%3Alocal-agent", files, () => chatState),
    });
    const modelOptions = [
      {
        value: "openai/gpt-5",
        label: "GPT-5",
        detail: "",
        provider: "openai",
        providerLabel: "OpenAI",
        thinkingLevels: ["low", "high"],
      },
      {
        value: "anthropic/opus",
        label: "Opus",
        detail: "",
        provider: "anthropic",
        providerLabel: "Claude",
        thinkingLevels: ["high"],
      },
    ];
    const chatState = {
      localAgent: {
        label: "Juno",
        systemPrompt: "",
        identityFiles: [settingsPath],
        defaultModel: "gpt-5",
        defaultProvider: "openai",
      },
      modelOptions,
    };
    const store = { subscribe: () => () => {}, getSnapshot: () => ({ chatState }), applyChatState: () => {} };
    render(<FactoryPage accountId="acct_1" store={store as never} />);
    fireEvent.click(await screen.findByRole("tab", { name: /^Agent/ }));
    fireEvent.click(screen.getByRole("button", { name: /^Juno/ }));
    fireEvent.click(screen.getByRole("button", { name: "Edit in Build" }));
    fireEvent.click(await screen.findByRole("button", { name: "Edit model routing" }));
    fireEvent.change(screen.getByLabelText("Default model"), { target: { value: "anthropic/opus" } });
    fireEvent.change(screen.getByLabelText("Fallback model"), { target: { value: "openai/gpt-5" } });
    fireEvent.change(screen.getByLabelText("Thinking level"), { target: { value: "high" } });
    fireEvent.click(screen.getByRole("button", { name: "Save routing" }));
    await screen.findByText("anthropic · fallback openai/gpt-5");
    fireEvent.click(screen.getByRole("button", { name: "Edit access" }));
    fireEvent.click(screen.getByRole("menuitemradio", { name: /People in my chats can mention it/ }));
    const changes = await screen.findByRole("list", { name: "Draft changes" });
    await waitFor(() =>
      expect([...changes.querySelectorAll("li")].map((li) => li.firstChild?.textContent)).toEqual([
        "Access policy updated",
        "Model routing updated",
      ]),
    );
    fireEvent.click(screen.getByRole("button", { name: "Publish" }));
    await screen.findByText("Juno is published and ready.", {}, { timeout: 5000 });
    expect(JSON.parse(files[settingsPath])).toEqual({
      agent_name: "Juno",
      default_provider: "anthropic",
      default_model: "opus",
      default_thinking: "high",
    });
    expect(JSON.parse(localStorage.getItem("tamsu.local-agent.v1") ?? "{}")).toEqual({
      access: "participant-conversations",
      fallbackModel: "openai/gpt-5",
    });
    expect(calls.some(([name]) => name === "desktop_agent_builder_mark_published")).toBe(false);
    // The inspection names what is kept.
    fireEvent.click(screen.getByRole("tab", { name: /^Agent/ }));
    fireEvent.click(screen.getByRole("button", { name: /^Juno/ }));
    expect(screen.getByText("openai/gpt-5")).toBeTruthy();
    expect(screen.getAllByText("People in my chats can mention it").length).toBeGreaterThan(0);
    localStorage.clear();
  });

  it("starts from its unsaved edits, and without a build shows the agent's recent runs and the file's history", async () => {
    const history = [{ path: configPath, action: "Published Factory draft", timestamp: "1/2/2026, 3:04:05 AM" }];
    localStorage.setItem(
      "tamsu.agent-config-drafts.v1",
      JSON.stringify({ "desktop:local-agent": { loadedTools: ["read", "grep"], systemPrompt: 5 } }),
    );
    const calls = installBridge({
      desktop_skill_library_list: () => [],
      desktop_agent_builder_list: () => [],
      desktop_agent_builder_resolve: () => null,
      desktop_agent_builder_open: () => Promise.reject("The builder is busy."),
      desktop_read_workspace_text_file: () => JSON.stringify({ editHistory: history }),
    });
    const chatState = { localAgent: profile, modelOptions: [] };
    const store = { subscribe: () => () => {}, getSnapshot: () => ({ chatState }), applyChatState: () => {} };
    render(<FactoryPage accountId="acct_1" store={store as never} />);
    fireEvent.click(await screen.findByRole("tab", { name: "Agent 1" }));
    fireEvent.click(screen.getByRole("button", { name: /^Juno/ }));
    await screen.findByText("The runtime's prompt.");
    fireEvent.click(screen.getByRole("button", { name: "Edit in Build" }));
    await screen.findByText(/The builder is busy\./);
    expect(calls.find(([name]) => name === "desktop_agent_builder_open")![1].seed).toMatchObject({
      systemPrompt: "The runtime's prompt.",
      tools: ["read", "grep"],
    });
    localStorage.clear();
    fireEvent.click(screen.getByRole("tab", { name: "Runs" }));
    expect(screen.getByText("Model: openai/gpt-5")).toBeTruthy();
    expect(screen.getByText("Recent")).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: "History" }));
    expect(screen.getByText("1/2/2026, 3:04:05 AM")).toBeTruthy();
  });
});

describe("the Files tab before the builder answers, and reverting the local agent's draft", () => {
  const configPath = ".tamsu/agent/config.json";

  it("a new skill build shows the agent's prompt and identity files, which can be edited and saved", async () => {
    const files: Record<string, string> = {
      "AGENTS.md": "",
      [configPath]: JSON.stringify({ systemPrompt: "Plan trips." }),
    };
    const calls = installBridge({
      desktop_skill_library_list: () => [],
      desktop_agent_builder_list: () => [],
      // The builder never answers: its status stays unknown.
      desktop_agent_builder_open: () => new Promise(() => {}),
      desktop_read_workspace_text_file: ({ path }) => files[String(path)],
      desktop_write_workspace_text_file: ({ path, contents }) => void (files[String(path)] = String(contents)),
    });
    const chatState = {
      localAgent: {
        label: "Juno",
        systemPrompt: "The runtime's prompt.",
        identityFiles: ["AGENTS.md", configPath, "notes/plan.txt"],
      },
      modelOptions: [],
    };
    const store = { subscribe: () => () => {}, getSnapshot: () => ({ chatState }), applyChatState: () => {} };
    render(<FactoryPage accountId="acct_1" store={store as never} />);
    fireEvent.click(await screen.findByRole("button", { name: "Start a new Factory build" }));
    fireEvent.click(screen.getByRole("menuitem", { name: /^New skill/ }));
    expect(screen.getByRole("tab", { name: "Files" }).getAttribute("aria-selected")).toBe("true");
    const list = await screen.findByRole("list", { name: "Build files" });
    // The agent keeps a configuration file: its prompt, once read, is an editable draft saved into that file.
    await screen.findByDisplayValue("Plan trips.");
    expect(list.textContent).toContain("System prompt Editable draft");
    expect(screen.getByText("Reviewable draft")).toBeTruthy();
    fireEvent.change(screen.getByRole("textbox", { name: "System prompt" }), {
      target: { value: "Plan trips by train." },
    });
    fireEvent.click(screen.getByRole("button", { name: "Save file" }));
    await waitFor(() =>
      expect(screen.getAllByRole("status").map((s) => s.textContent)).toContain(`System prompt saved to ${configPath}`),
    );
    expect(JSON.parse(files[configPath])).toMatchObject({
      systemPrompt: "Plan trips by train.",
      editHistory: [{ path: configPath, action: "Saved system prompt" }],
    });
    expect(screen.getByText("notes/plan.txt")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /^plan\.txt/ })).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: /^AGENTS\.md/ }));
    await screen.findByText("No preview available.");
    fireEvent.click(screen.getByRole("button", { name: "Edit file" }));
    fireEvent.change(screen.getByLabelText("Contents of AGENTS.md"), { target: { value: "# Agents\n" } });
    fireEvent.click(screen.getByRole("button", { name: "Save file" }));
    await waitFor(() => expect(screen.getAllByRole("status").map((s) => s.textContent)).toContain("Saved AGENTS.md"));
    expect(files["AGENTS.md"]).toBe("# Agents\n");
    fireEvent.click(screen.getByRole("button", { name: /^config\.json/ }));
    fireEvent.click(await screen.findByRole("button", { name: "Edit file" }));
    fireEvent.change(screen.getByLabelText(`Contents of ${configPath}`), {
      target: { value: JSON.stringify({ systemPrompt: "Plan short trips." }) },
    });
    fireEvent.click(screen.getByRole("button", { name: "Save file" }));
    await waitFor(() =>
      expect(screen.getAllByRole("status").map((s) => s.textContent)).toContain(
        `Loaded updated config from ${configPath}`,
      ),
    );
    fireEvent.click(screen.getByRole("button", { name: /^System prompt/ }));
    await screen.findByDisplayValue("Plan short trips.");
    expect(calls.filter(([name]) => name === "desktop_write_workspace_text_file")).toHaveLength(3);
  });

  it("without an agent or a prompt the files say so", () => {
    const { unmount } = render(<BuildFiles agent={null} />);
    expect(screen.getByText("No agent selected")).toBeTruthy();
    expect(screen.getByText("Select an agent to inspect its files.")).toBeTruthy();
    unmount();
    render(<BuildFiles agent={{ systemPrompt: "", identityFiles: [] }} />);
    expect(screen.getByText("No prompt available.")).toBeTruthy();
    // Without a configuration file to keep it, the prompt is read only.
    expect(screen.getByRole("list", { name: "Build files" }).textContent).toContain("System prompt Read only");
  });

  it.each([
    ["with a configuration file", [configPath], `Reverted to ${configPath}`],
    ["without one", [] as string[], "Reverted to saved values"],
  ])("discarding the local agent's build %s reverts to the saved values", async (_name, identityFiles, reverted) => {
    localStorage.clear();
    const files: Record<string, string> = { [configPath]: JSON.stringify({ systemPrompt: "Plan trips." }) };
    let current = { ...status, targetKey: "account:acct_1:agent:desktop%3Alocal-agent", draft: { ...status.draft } };
    const calls = installBridge({
      desktop_skill_library_list: () => [{ ...skill, id: "skill:notes", name: "notes", enabled: false }],
      desktop_agent_builder_list: () => [],
      desktop_agent_builder_resolve: () => null,
      desktop_agent_builder_open: ({ seed }) =>
        (current = { ...current, draft: seed as typeof current.draft }) && {
          status: current,
          session: { id: "b1", messages: [] },
        },
      desktop_agent_builder_update_draft: ({ draft }) =>
        (current = { ...current, draft: draft as typeof current.draft }),
      desktop_agent_builder_status: () => current,
      desktop_agent_builder_discard: () => null,
      desktop_chat_session_detail: () => ({ id: "b1", messages: [] }),
      desktop_read_workspace_text_file: ({ path }) => files[String(path)],
    });
    const chatState = {
      localAgent: { label: "Juno", systemPrompt: "The runtime's prompt.", identityFiles },
      modelOptions: [],
    };
    const store = { subscribe: () => () => {}, getSnapshot: () => ({ chatState }), applyChatState: () => {} };
    render(<FactoryPage accountId="acct_1" store={store as never} />);
    fireEvent.click(await screen.findByRole("tab", { name: "Agent 1" }));
    fireEvent.click(screen.getByRole("button", { name: /^Juno/ }));
    fireEvent.click(screen.getByRole("button", { name: "Edit in Build" }));
    fireEvent.click(await screen.findByRole("button", { name: "Edit agent name" }));
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "Juno Two" } });
    fireEvent.click(screen.getByRole("button", { name: "Keep in draft" }));
    await screen.findAllByText("Juno Two");
    if (identityFiles.length) {
      fireEvent.click(screen.getByRole("button", { name: "Edit system prompt" }));
      fireEvent.change(screen.getByLabelText("Instructions"), { target: { value: "Plan nothing." } });
      fireEvent.click(screen.getByRole("button", { name: "Keep in draft" }));
      await waitFor(() => expect(localStorage.getItem("tamsu.agent-config-drafts.v1")).toContain("Plan nothing."));
      // Changed on disk meanwhile: reverting reads the file again.
      files[configPath] = JSON.stringify({ systemPrompt: "Plan long trips." });
    } else {
      fireEvent.click(screen.getByRole("tab", { name: "Capabilities" }));
      fireEvent.click(screen.getByRole("switch", { name: "Add notes to this agent" }));
      await screen.findByRole("switch", { name: "Remove notes from this agent" });
    }
    fireEvent.click(screen.getByRole("button", { name: "Discard" }));
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe(reverted));
    expect(calls.some(([name]) => name === "desktop_agent_builder_discard")).toBe(true);
    expect(localStorage.getItem("tamsu.agent-config-drafts.v1") ?? "{}").toBe("{}");
    expect(screen.getByText(identityFiles.length ? "Plan long trips." : "The runtime's prompt.")).toBeTruthy();
  });
});

describe("builderModelDefault", () => {
  const options = [
    {
      value: "openai/gpt-5",
      label: "gpt-5",
      detail: "",
      provider: "openai",
      providerLabel: "OpenAI",
      thinkingLevels: [],
    },
    {
      value: "lm-studio/qwen",
      label: "qwen",
      detail: "",
      provider: "lm-studio",
      providerLabel: "LM Studio",
      thinkingLevels: [],
    },
  ];
  it.each([
    ["the session's model among the options", { provider: "lm-studio", model: "qwen" }, "lm-studio/qwen"],
    ["a whole value", { model: "openai/gpt-5" }, "openai/gpt-5"],
    ["an unknown model, as provider/model", { provider: "ollama", model: "llama" }, "ollama/llama"],
    ["no model, the first option", { provider: "ollama" }, "openai/gpt-5"],
    ["no session", null, "openai/gpt-5"],
  ])("%s", (_, detail, expected) => {
    expect(builderModelDefault(detail, options)).toBe(expected);
  });
});

describe("the Blueprint's model row", () => {
  it("names an existing agent's missing route, and a new build's signed-in default", () => {
    const agentStatus = {
      ...status,
      targetKey: "account:acct_1:agent:a1",
      draft: { ...status.draft, name: "Juno", model: null, provider: null, access: "only-me" as const },
    };
    const state = {
      status: agentStatus,
      detail: null,
      activeTurn: null,
      optimisticPrompt: null,
      optimisticAttachments: [],
      opening: false,
      testing: false,
      updating: false,
      error: null,
      sessionUnavailable: false,
    };
    const props = {
      kind: "agent" as const,
      state,
      publishing: false,
      onTest: () => {},
      onPublish: () => {},
      onDiscard: () => {},
      readFile: async () => "",
      writeFile: async () => null,
    };
    const model = () =>
      [...document.querySelectorAll(".tamsu-blueprint dt")].find((dt) => dt.textContent === "Model")!
        .nextElementSibling!.textContent;
    const view = render(<FactoryWorkspace {...props} creating={false} baseline={agentStatus.draft} />);
    expect(model()).toBe("No default model Runtime default");
    view.rerender(<FactoryWorkspace {...props} creating />);
    expect(model()).toBe("Uses authenticated runtime default Tamsu Factory uses your active authenticated route");
  });
});
