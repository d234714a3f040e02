// What the look check shows: a signed-in workspace with a long agent
// conversation (code, a table, a quote, attachments, a fork), a group with its
// members and a message that failed to go out, projects, Factory builds and
// the skills library, and a digest with its calendar; the bridge's answers
// for it, and the cloud's content made on the file's fake cloud.
import { CHAT_SYNC_ANSWERS, desktopAnswers, solidPng, tableRecord } from "./support.mjs";

export const T = Date.UTC(2026, 11, 16, 9, 0);
export const EMAIL = "look@example.test";
export const PASSWORD = "long enough";

const ANSWER = [
  "## Steps",
  "",
  "Here is a short **markdown** answer with `inline code` and a [link](https://example.test/docs).",
  "",
  "> A quoted line from the brief",
  "",
  "| Name | Value |",
  "| --- | --- |",
  "| alpha | 1 |",
  "| beta | 2 |",
  "",
  "```ts",
  'const answer: number = 42; // the answer\nexport const name = "tamsu";',
  "```",
  "",
  "1. first",
  "2. second",
].join("\n");
// A picture of a screen's size: its row is drawn taller once it has loaded.
const PNG = solidPng(320, 200);

const me = { id: "human:me", kind: "human", displayName: "Me" };
const ana = { id: "human:ana", kind: "human", displayName: "Ana Lima" };
const ben = { id: "human:ben", kind: "human", displayName: "Ben Okafor" };

const GROUP = {
  id: "g1",
  kind: "group",
  title: "Design crew",
  status: "active",
  createdByIdentityId: "human:me",
  metadata: { groupSpaceId: "g1", customName: "Design crew", adminIdentityIds: ["human:me"] },
  createdAtMs: T - 3600000,
  updatedAtMs: T + 2000,
  lastMessageAtMs: T + 2000,
};

function groupMessages() {
  return [
    {
      id: "gm1",
      sessionId: "g1",
      senderIdentityId: "human:ana",
      senderRole: "person",
      messageKind: "text",
      contentText: "The new palette is in the shared folder — can everyone look before Friday?",
      status: "sent",
      sequenceNum: 1,
      createdAtMs: T,
    },
    {
      id: "gm2",
      sessionId: "g1",
      senderIdentityId: "human:ben",
      senderRole: "person",
      messageKind: "text",
      contentText: "Looks good to me. The dark variant reads much better now.",
      status: "sent",
      sequenceNum: 2,
      createdAtMs: T + 1000,
    },
    {
      id: "gm3",
      sessionId: "g1",
      senderIdentityId: "human:me",
      senderRole: "user",
      messageKind: "text",
      contentText: "I will check the contrast of the buttons tonight.",
      status: "failed",
      deliveryError: "Not delivered",
      sequenceNum: 3,
      createdAtMs: T + 2000,
    },
  ];
}

const provider = (id, label, configured, options = []) => ({
  id,
  label,
  statusSummary: configured ? "Connected" : "",
  loginHint: "",
  envVar: null,
  helpUrl: null,
  supportsOauth: id === "anthropic",
  supportsApiKey: true,
  configured,
  authority: null,
  baseUrl: null,
  preferredModel: null,
  options,
  ...tableRecord(id),
});
// The saved OpenAI keys the composer's auth picker offers, the first one in use.
const key = (value, profileId, label, active) => ({
  value,
  method: "API key",
  label,
  detail: "Saved on this device",
  active,
  profileId,
  accountLabel: null,
  configuredAtMs: T,
  updatedAtMs: T,
});
const skill = (id, name, description, enabled) => ({
  id,
  name,
  description,
  enabled,
  scope: "global",
  provider: null,
  owner: null,
  path: `/home/u/.tamsu/skills/${id}/SKILL.md`,
});

/** A new skill build's state as the back end keeps it. */
function buildStatus() {
  return {
    draftId: "d1",
    targetKey: "device:create:skill:r1",
    sessionId: "b1",
    lifecycle: "draft",
    publishReady: false,
    validation: { valid: true, fingerprint: "f0", errors: [], files: [] },
    testReport: null,
    draft: {
      name: "Release notes",
      role: "Reusable Tamsu skill",
      description: "Writes release notes from merged changes",
      systemPrompt: "",
      access: "only-me",
      provider: null,
      model: null,
      thinking: null,
      tools: ["read_file"],
      plugins: [],
      skills: [{ name: "release-notes", description: "d", path: "skills/release-notes/SKILL.md", content: "x" }],
    },
  };
}

/** A new agent's build, its capabilities part loaded. */
export function agentBuildStatus() {
  const status = buildStatus();
  return {
    ...status,
    draftId: "d2",
    targetKey: "device:create:agent:r2",
    sessionId: "b2",
    draft: {
      ...status.draft,
      name: "Release helper",
      role: "Tamsu agent",
      description: "Drafts release notes and answers questions about a release",
      tools: ["read", "web_search"],
    },
  };
}

/** The bridge's answers for the look check's workspace. */
export function lookAnswers() {
  const runtime = [
    { role: "user", text: "Show me the steps, with a table", timestampMs: T },
    {
      role: "assistant",
      text: ANSWER,
      timestampMs: T + 1000,
      // The agent looked at the folder before it answered: a timeline of its steps stands over the answer.
      tools: [
        { id: "call-1", name: "bash", status: "done", arguments: '{"command": "ls docs"}', resultText: "steps.md" },
        { id: "call-2", name: "read", status: "done", arguments: '{"path": "docs/steps.md"}', resultText: "Steps" },
      ],
    },
  ];
  // The session runs on GPT-5, so the composer's model picker lists OpenAI's models.
  const session = {
    id: "s1",
    title: "Release checklist for the spring update",
    updatedAtMs: T,
    messageCount: runtime.length,
    provider: "openai",
    model: "gpt-5",
    thinking: "medium",
  };
  const attachments = [
    { kind: "image", name: "screen.png", mimeType: "image/png", previewUrl: PNG, sizeBytes: 2000 },
    { kind: "file", name: "notes.pdf", mimeType: "application/pdf", localPath: "/home/u/notes.pdf", sizeBytes: 1536 },
  ];
  const project = {
    id: "project:/home/u/site",
    name: "site",
    root: "/home/u/site",
    summary: "The company website",
    sharedSources: [],
    sessions: [{ id: "p1", title: "Draft the homepage", updatedAtMs: T }],
  };
  return desktopAnswers({
    // The chat sync works: the rail's mark shows messages syncing.
    ...CHAT_SYNC_ANSWERS,
    cloud_account_storage_activate: { accountId: "x", storageRoot: "/tmp/x", requiresReload: false },
    desktop_auth_state: {
      authPath: "",
      hasAnyAuth: true,
      providers: [
        provider("openai", "OpenAI", true, [
          key("work", "openai-a41c07", "Work key", true),
          key("personal", "openai-9e2d55", "Personal key", false),
        ]),
        provider("anthropic", "Claude", false),
        provider("lm-studio", "LM Studio", false),
        provider("ollama", "Ollama", false),
      ],
    },
    desktop_chat_state: {
      activeSessionId: "s1",
      sessions: [
        session,
        { id: "f1", title: "Fork of the checklist", updatedAtMs: T - 1000, messageCount: 1, forkedFromSessionId: "s1" },
      ],
      projects: [project],
      activeSession: { ...session, messages: runtime },
      localAgent: { label: "Tamsu" },
      slashCommands: [],
      modelOptions: [
        {
          value: "openai/gpt-5",
          label: "GPT-5",
          detail: "Most capable",
          provider: "openai",
          providerLabel: "OpenAI",
          thinkingLevels: ["low", "medium", "high"],
        },
        {
          value: "openai/gpt-5-mini",
          label: "GPT-5 mini",
          detail: "Fast and light",
          provider: "openai",
          providerLabel: "OpenAI",
          thinkingLevels: ["low", "medium", "high"],
        },
        {
          value: "anthropic/claude-sonnet-4",
          label: "Claude Sonnet 4",
          detail: "Balanced",
          provider: "anthropic",
          providerLabel: "Claude",
          thinkingLevels: ["off", "on"],
        },
      ],
    },
    desktop_canonical_session_catalog: {
      profile: { id: "p", humanIdentityId: "human:me" },
      identities: [me, ana, ben],
      sessions: [
        {
          id: "s1",
          kind: "self-agent",
          title: session.title,
          status: "active",
          createdByIdentityId: "human:me",
          createdAtMs: T,
          updatedAtMs: T,
        },
        GROUP,
      ],
      participants: [
        { sessionId: "g1", identityId: "human:me", role: "admin" },
        { sessionId: "g1", identityId: "human:ana", role: "member" },
        { sessionId: "g1", identityId: "human:ben", role: "member" },
      ],
    },
    desktop_canonical_session_messages: {
      __byArg: "sessionId",
      values: { g1: { messages: groupMessages(), hasOlder: false } },
      otherwise: {
        messages: [
          {
            id: "m1",
            sessionId: "s1",
            senderIdentityId: "human:me",
            senderRole: "user",
            messageKind: "text",
            contentText: "the files",
            content: { attachments },
            status: "sent",
            sequenceNum: 1,
            createdAtMs: T + 500,
          },
        ],
        hasOlder: false,
      },
    },
    desktop_skill_library_list: [
      skill("pdf-tools", "pdf-tools", "Read, split and merge PDF files", true),
      skill("release-notes", "release-notes", "Write release notes from merged changes", false),
    ],
    desktop_skill_community_providers: ["clawhub", "skills-sh"],
    desktop_skill_community_search: [],
    desktop_agent_builder_list: [],
    desktop_agent_builder_open: { status: buildStatus(), session: { id: "b1", messages: [] } },
    desktop_digest_calendar_access: "granted",
    desktop_digest_calendars: [{ id: "home", title: "Home", allowsModifications: true }],
    desktop_digest_calendar_events: [],
    desktop_digest_calendar_observe: null,
    desktop_digest_reminders: "granted",
    desktop_digest_calendar_write: { externalUid: "device:eds-1", deviceId: "eds-1" },
  });
}

/**
 * The cloud's side of the look, once the account signed up: two contacts and
 * a request waiting, another device signed in, the digest and the calendar.
 */
export async function seedCloud(origin) {
  const post = (path, body, token) =>
    fetch(origin + path, {
      method: "POST",
      headers: { "content-type": "application/json", ...(token ? { authorization: `Bearer ${token}` } : {}) },
      body: JSON.stringify(body),
    });
  const device = (displayName) => ({ keyAlgorithm: "p256", publicKey: displayName, displayName, platform: "ios" });
  const account = async (email, displayName) =>
    await (
      await post("/v1/cloud/auth/signup", { email, password: PASSWORD, displayName, device: device(displayName) })
    ).json();
  const soon = new Date(T + 2 * 86400000).toISOString();
  for (let tries = 0; !(await post("/__fake/digest", { email: EMAIL })).ok; tries += 1) {
    if (tries > 100) throw new Error("the account was not made");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const mine = await (
    await post("/v1/cloud/auth/login", { email: EMAIL, password: PASSWORD, device: device("Work phone") })
  ).json();
  const me = mine.session.token;
  const myId = mine.account.accountId;
  for (const [id, name, accepted] of [
    ["ana", "Ana Lima", true],
    ["ben", "Ben Okafor", true],
    ["cara", "Cara Diaz", false],
  ]) {
    await fetch(`${origin}/__fake/next-account?id=acct_look_${id}`);
    const peer = await account(`${id}@example.test`, name);
    const asked = await (
      await post(
        "/v1/cloud/contacts/requests",
        { peerAccountId: myId, message: `Hello from ${name.split(" ")[0]}` },
        peer.session.token,
      )
    ).json();
    if (accepted) await post(`/v1/cloud/contacts/requests/${asked.request.requestId}/accept`, {}, me);
  }
  await post("/__fake/digest", {
    email: EMAIL,
    digest: {
      updatedAt: new Date(T).toISOString(),
      sources: [
        {
          id: "m1",
          sessionId: "g1",
          sessionTitle: "Design crew",
          senderName: "Ana Lima",
          senderAccountId: "acct_ana",
          text: "The new palette is in the shared folder — can everyone look before Friday?",
        },
        {
          id: "m2",
          sessionId: "g1",
          sessionTitle: "Design crew",
          senderName: "Ben Okafor",
          senderAccountId: "acct_ben",
          text: "Lunch on Friday to go through it? https://meet.example.test/j/1",
        },
      ],
      snapshot: {
        claims: [
          {
            id: "claim-1",
            title: "Palette review before Friday",
            text: "Ana asked everyone to look at the new palette in the shared folder before Friday.",
            sourceIds: ["m1"],
            ownerAccountId: "acct_ana",
          },
          {
            id: "claim-2",
            title: "Team lunch proposed",
            text: "Ben proposed lunch on Friday to go through the palette.",
            sourceIds: ["m2"],
            ownerAccountId: "acct_ben",
          },
        ],
        suggestions: [],
        calendarCandidates: [
          { id: "p1", title: "Team lunch", text: "Lunch to go through the palette", sourceIds: ["m2"], startAt: soon },
        ],
      },
    },
    events: [
      {
        id: "cloud-1",
        title: "Dentist",
        startAt: new Date(T + 86400000).toISOString(),
        endAt: null,
        allDay: false,
        description: "",
        sourceIds: [],
        revision: 1,
        reminderAt: null,
      },
    ],
  });
}
