import { describe, expect, it } from "vitest";
import {
  AVATAR_RENDERER_TAG,
  definitionContextMessage,
  validDefinition,
  type AgentSessionMetadata,
} from "../../src/cloudAgents/definitions";
import { agentView } from "../../src/cloudAgents/store";
import { isMirroredSession, targetAgentOf } from "../../src/ownAgent/mirror";
import { AGENT_IDENTITY_FAILED, startChatWithCloudAgent, type AgentChatDeps } from "../../src/people/agentChat";
import { agentChoices, startChatActions } from "../../src/registrations/people";
import { WorkspaceStore } from "../../src/workspace/workspaceStore";
import type { CanonicalIdentity, CanonicalSession } from "../../src/transcript/canonical";
import { createWindowState } from "../../src/app/windowComposition";

const scout = agentView(
  validDefinition({
    agentId: "cloud_agent_scout",
    ownerAccountId: "acct_me",
    accessScope: "private",
    status: "active",
    name: "Scout",
    role: "Researcher",
    systemPrompt: "Find sources first.",
    sourceSummary: "Built from the travel notes",
    createdAt: "t",
    updatedAt: "t",
    avatar: {
      entityType: "agent",
      entityId: "cloud_agent_scout",
      source: "generated",
      style: "lorelei",
      seed: "s1",
      rendererVersion: AVATAR_RENDERER_TAG,
      version: 1,
      updatedAt: "t",
    },
    boundaries: ["No bookings"],
    skills: [{ name: "maps", description: "Reads maps", content: "Use the atlas." }],
    modelRouting: { tools: ["web_search"] },
  })!,
  null,
);

const session = (id: string, patch: Partial<CanonicalSession> = {}): CanonicalSession => ({
  id,
  kind: "direct-agent",
  title: "Scout",
  status: "active",
  createdByIdentityId: "human:local",
  metadata: { cloudAgentId: "cloud_agent_scout" },
  createdAtMs: 1,
  updatedAtMs: 1,
  ...patch,
});

function deps(sessions: CanonicalSession[] = [], failing: string | null = null) {
  const commands: Array<[string, Record<string, unknown>]> = [];
  const opened: string[] = [];
  const d: AgentChatDeps = {
    accountId: "acct_me",
    profileIdentityId: () => "human:local",
    sessions: () => sessions,
    command: async (name, args) => {
      commands.push([name, args]);
      if (name === failing) throw new Error("database is locked");
      return null;
    },
    uuid: () => "u1",
    open: async (id) => void opened.push(id),
  };
  return { d, commands, opened };
}

describe("a chat with one of the account's own cloud agents", () => {
  it("is a new local agent chat aimed at the agent, answering with its definition and going up to the account's own agent conversation", async () => {
    const { d, commands, opened } = deps();
    expect(await startChatWithCloudAgent(scout, d)).toBe("session:direct-agent:u1");
    expect(commands.map(([name]) => name)).toEqual([
      "desktop_canonical_upsert_identity_fast",
      "desktop_canonical_open_or_create_session_fast",
    ]);
    const identity = commands[0][1].request as unknown as CanonicalIdentity;
    expect(identity).toMatchObject({
      id: "agent:cloud-owned:cloud_agent_scout",
      kind: "agent",
      displayName: "Scout",
      ownerIdentityId: "human:local",
      agentId: "cloud_agent_scout",
    });
    const made = commands[1][1].request as unknown as CanonicalSession & { participantIdentityIds: string[] };
    expect(made).toMatchObject({
      id: "session:direct-agent:u1",
      kind: "direct-agent",
      title: "Scout",
      status: "active",
      createdByIdentityId: "human:local",
      primaryIdentityId: identity.id,
    });
    expect(made.participantIdentityIds).toEqual(["human:local", identity.id]);
    expect(opened).toEqual(["session:direct-agent:u1"]);
    // Every message sent in it carries the agent's definition.
    const context = definitionContextMessage(made.metadata as AgentSessionMetadata);
    expect(context).toMatchObject({ id: "cloud-agent-definition:cloud_agent_scout", authorName: "Scout definition" });
    expect(context?.text.split("\n\n")).toEqual([
      "You are Scout, Researcher.",
      "For this conversation, answer as this private Cloud Agent rather than the default Tamsu agent.",
      "Cloud Agent system prompt:",
      "Find sources first.",
      "Source summary: Built from the travel notes",
      "Boundaries:\n- No bookings",
      "Agent skills:",
      "Skill maps (Reads maps):\nUse the atlas.",
      "Enabled runtime tools:\n- web_search",
    ]);
    // It is mirrored to the cloud, aimed at the agent.
    expect(isMirroredSession(made, [identity])).toBe(true);
    expect(targetAgentOf(made, [identity], "agent:local")).toEqual({ id: "cloud_agent_scout", name: "Scout" });
  });

  it("opens the agent's latest open chat when it has one", async () => {
    const sessions = [
      session("older", { updatedAtMs: 5 }),
      session("latest", { updatedAtMs: 9 }),
      session("archived", { updatedAtMs: 20, status: "archived" }),
      session("other agent", { updatedAtMs: 30, metadata: { cloudAgentId: "cloud_agent_other" } }),
      session("own agent", { updatedAtMs: 40, kind: "self-agent" }),
    ];
    const { d, commands, opened } = deps(sessions);
    expect(await startChatWithCloudAgent(scout, d)).toBe("latest");
    expect(opened).toEqual(["latest"]);
    expect(commands).toEqual([]);
  });

  it.each([
    ["the agent's identity cannot be saved", "desktop_canonical_upsert_identity_fast", AGENT_IDENTITY_FAILED],
    ["the session cannot be made", "desktop_canonical_open_or_create_session_fast", "database is locked"],
  ])("fails and opens nothing when %s", async (_name, failing, message) => {
    const { d, commands, opened } = deps([], failing);
    await expect(startChatWithCloudAgent(scout, d)).rejects.toThrow(message);
    expect(opened).toEqual([]);
    expect(commands.at(-1)?.[0]).toBe(failing);
  });

  it("is offered after the own agent, and needs the local profile", async () => {
    expect(
      agentChoices("Ana's Tamsu", [scout]).map((a) => [
        a.id,
        a.name,
        a.cloudAgent?.cloudAgentId ?? null,
        a.subtitle ?? null,
        a.detail ?? null,
      ]),
    ).toEqual([
      ["own-agent", "Ana's Tamsu", null, "Private Cloud agent chat", "Chat privately with Ana's Tamsu"],
      ["cloud-agent:cloud_agent_scout", "Scout", "cloud_agent_scout", null, null],
    ]);
    const { d, commands } = deps();
    await expect(startChatWithCloudAgent(scout, { ...d, profileIdentityId: () => null })).rejects.toThrow(
      "Local profile identity is not ready yet.",
    );
    expect(commands).toEqual([]);
  });
});

describe("choosing an agent without any provider access", () => {
  it.each([
    ["the own agent", { id: "own-agent", name: "Tamsu" }],
    ["a cloud agent", { id: scout.id, name: scout.name, cloudAgent: scout }],
  ])("opens the agent authentication for %s and starts no chat", async (_name, choice) => {
    const calls: string[] = [];
    let access = false;
    let asked = 0;
    const store = new WorkspaceStore({
      invoke: async <T>(name: string) => {
        calls.push(name);
        return null as T;
      },
      watchTurn: () => () => {},
      inDesktopShell: true,
      humanIdentityId: "human:local",
      hasProviderAccess: () => access,
      openAuthentication: () => void (asked += 1),
    });
    const actions = startChatActions(store, "acct_me", [scout], createWindowState());
    await actions.chatWithAgent(choice);
    expect(asked).toBe(1);
    expect(calls).toEqual([]);
    access = true;
    expect(store.askForProviderAccess()).toBe(false);
    expect(asked).toBe(1);
  });
});
