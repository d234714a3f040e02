import { describe, expect, it } from "vitest";
import { cloudHostRecord, hostAccountOf } from "../../src/directChats/host";
import { agentDirectory, cloudAgentView, localAgentView, type AgentView } from "../../src/factory/agentViews";
import type { CloudAgentDefinition } from "../../src/cloudAgents/definitions";

const account = {
  accountId: "acct_ana",
  displayName: "Ana",
  primaryEmail: "ana@example.test",
  avatarUrl: null,
  defaultAgent: null,
};
const local = localAgentView(
  "Juno",
  {
    systemPrompt: "Be brief.",
    loadedTools: ["read"],
    identityFiles: ["AGENTS.md"],
    defaultProvider: "openai",
    defaultModel: "gpt-5",
    lastActivities: ["Model: openai/gpt-5"],
  },
  ["notes"],
);
const definition = (agentId: string, name: string): AgentView =>
  cloudAgentView(
    {
      agentId,
      name,
      role: "helper",
      status: "active",
      ownerAccountId: "acct_ana",
      accessScope: "private",
      systemPrompt: "",
      skills: [],
      modelRouting: {},
    } as unknown as CloudAgentDefinition,
    "acct_ana",
  );
const pick = (rows: AgentView[]) =>
  rows.map((r) => ({
    id: r.id,
    name: r.name,
    role: r.role,
    status: r.status,
    local: r.local,
    messaging: r.messaging,
    provider: r.provider,
    model: r.model,
    prompt: r.systemPrompt,
    tools: r.tools,
    activities: r.activities,
    contactId: r.contactId,
    config: r.collaborationConfig,
  }));

describe("the Factory's agent directory", () => {
  const host = cloudHostRecord(account);
  it.each([
    {
      name: "signed in inside the shell: the account's agent carries the local agent",
      rows: agentDirectory([host], local, "Juno", []),
      expected: [
        {
          id: "cloud-agent:acct_ana",
          name: "Juno",
          role: "My agent",
          status: "Active",
          local: true,
          messaging: "Direct local chat",
          provider: "openai",
          model: "gpt-5",
          prompt: "Be brief.",
          tools: ["read"],
          activities: ["Model: openai/gpt-5"],
          contactId: "collaboration-agent:cloud:cloud-agent:acct_ana",
          config: "api.tamsu.app",
        },
      ],
    },
    {
      name: "signed in without a local agent: the host's own name, owner and runtime, and where it is found",
      rows: agentDirectory([host], null, null, []),
      expected: [
        {
          id: "cloud-agent:acct_ana",
          name: "Ana's Tamsu",
          role: "My agent",
          status: "Active",
          local: true,
          messaging: "Direct local chat",
          provider: "Ana",
          model: "tamsu-desktop",
          prompt: "",
          tools: [],
          activities: ["Human ID: acct_ana", "Node ID: acct_ana", "Discovery: contacts"],
          contactId: "collaboration-agent:cloud:cloud-agent:acct_ana",
          config: "api.tamsu.app",
        },
      ],
    },
    {
      name: "no host: the local agent alone",
      rows: agentDirectory([], local, "Juno", []),
      expected: [
        {
          id: "desktop:local-agent",
          name: "Juno",
          role: "Local desktop agent",
          status: "Active",
          local: true,
          messaging: "Local runtime",
          provider: "openai",
          model: "gpt-5",
          prompt: "Be brief.",
          tools: ["read"],
          activities: ["Model: openai/gpt-5"],
          contactId: null,
          config: "Local runtime",
        },
      ],
    },
    { name: "neither: nothing", rows: agentDirectory([], null, null, []), expected: [] },
  ])("$name", ({ rows, expected }) => {
    expect(pick(rows)).toEqual(expected);
  });

  it("lists each host agent once, then the cloud agents not listed yet, by name", () => {
    const named = cloudHostRecord({
      ...account,
      defaultAgent: { agentId: "cloud_agent_main", displayName: "Main", avatarUrl: null },
    });
    const rows = agentDirectory([named, named], local, "Juno", [
      definition("cloud_agent_zed", "Zed"),
      definition("cloud_agent_main", "Main"),
      definition("cloud_agent_ada", "Ada"),
    ]);
    expect(rows.map((r) => [r.id, r.name])).toEqual([
      ["cloud_agent_main", "Juno"],
      ["cloud_agent_ada", "Ada"],
      ["cloud_agent_zed", "Zed"],
    ]);
  });

  it("names the host and its agent from the account record", () => {
    expect(hostAccountOf({ displayName: "Ana" })).toBeNull();
    const record = cloudHostRecord(
      hostAccountOf({
        accountId: "acct_bo",
        primaryEmail: " bo@example.test ",
        defaultAgent: { displayName: "Scout" },
      })!,
      "Tamsu",
      { model: "gpt-5", authProvider: "openai", thinking: "high" },
    );
    expect(record).toMatchObject({
      humanId: "acct_bo",
      ownerName: "bo@example.test",
      activeAgentId: "cloud-agent:acct_bo",
    });
    expect(record.agents).toEqual([
      expect.objectContaining({
        id: "cloud-agent:acct_bo",
        label: "bo@example.test's Tamsu",
        defaultModel: "gpt-5",
        defaultAuthProvider: "openai",
        defaultAuthChoice: null,
        thinking: "high",
      }),
    ]);
    expect(cloudHostRecord({ ...account, displayName: null, primaryEmail: null }).ownerName).toBe("Cloud user");
  });
});
