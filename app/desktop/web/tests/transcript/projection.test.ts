import { describe, expect, it } from "vitest";
import type { CanonicalSession, Json } from "../../src/transcript/canonical";
import { TranscriptProjector } from "../../src/transcript/projection";
import { projectSession } from "../support/projectOnce";
import { isPlaceholderReplyText, isStopText } from "../../src/transcript/turns";
import { deliveryChip, isPlaceholderTranscript, timeLabel } from "../../src/transcript/wording";
import { AGENT, BOB, BOB_AGENT, agentReply, message, state } from "./fixtures";

const T = 1_000_000;

function rows(messages: Parameters<typeof state>[0], extra = {}) {
  return projectSession(state(messages, extra), "s1", { nowMs: T + 60_000 })!.rows;
}

describe("runtime echoes", () => {
  it.each([
    [3000, 1],
    [6000, 2],
  ])("an echo %i ms after the request leaves %i user rows", (delay, count) => {
    const shown = rows([
      message({
        id: "req",
        contentText: "Hello  there",
        sourceTransport: "desktop-chat-ui",
        status: "sending",
        createdAtMs: T,
      }),
      message({ id: "echo", contentText: "hello there", sourceTransport: "desktop-chat", createdAtMs: T + delay }),
    ]);
    expect(shown.filter((row) => row.role === "user")).toHaveLength(count);
  });

  it("the confirmed request shows as sent, knows the echo, and reads Read once the agent answers", () => {
    const request = message({
      id: "req",
      contentText: "@Tamsu plan it",
      sourceTransport: "desktop-chat-ui",
      status: "sending",
      createdAtMs: T,
    });
    const echo = message({
      id: "echo",
      contentText: "plan it",
      sourceTransport: "desktop-chat",
      createdAtMs: T + 3000,
    });
    const [before] = rows([request, echo]);
    expect(before).toMatchObject({ id: "req", statusChips: ["sent"], replyAliasIds: ["echo"] });
    const answered = rows([
      request,
      echo,
      agentReply({ id: "a1", contentText: "Done", parentMessageId: "echo", createdAtMs: T + 5000 }),
    ]);
    expect(answered[0].statusChips).toEqual(["read"]);
    expect(deliveryChip(answered[0].statusChips)?.label).toBe("Read");
  });
});

describe("agent rows", () => {
  it("a failed no-provider reply disappears once a later successful reply to the same request arrives", () => {
    const request = message({ id: "req", contentText: "hi", createdAtMs: T });
    const failed = agentReply({
      id: "np",
      contentText: "No provider configured yet.",
      status: "failed",
      sourceTransport: "desktop-chat-ui",
      content: { requestMessageId: "req" },
      createdAtMs: T + 1000,
    });
    expect(rows([request, failed]).map((row) => row.id)).toEqual(["req", "np"]);
    expect(rows([request, failed])[1].turn).toMatchObject({ status: "failed", error: "No provider configured yet." });
    const later = agentReply({
      id: "ok",
      contentText: "Hello!",
      content: { requestMessageId: "req" },
      createdAtMs: T + 9000,
    });
    expect(rows([request, failed, later]).map((row) => row.id)).toEqual(["req", "ok"]);
  });

  it("two cancelled delegations of one request show two Stopped rows after the request", () => {
    const shown = rows(
      [
        message({ id: "req", contentText: "ask bob", createdAtMs: T }),
        message({ id: "later", contentText: "next", createdAtMs: T + 50_000 }),
      ],
      {
        delegatedExchanges: [
          {
            id: "x1",
            sessionId: "s1",
            initiatorIdentityId: "human:me",
            targetIdentityId: BOB_AGENT,
            requestMessageId: "req",
            transport: "cloud",
            status: "cancelled",
            createdAtMs: T + 10,
          },
          {
            id: "x2",
            sessionId: "s1",
            initiatorIdentityId: "human:me",
            targetIdentityId: BOB_AGENT,
            requestMessageId: "req",
            transport: "cloud",
            status: "cancelled",
            createdAtMs: T + 20,
          },
        ],
      },
    );
    expect(shown.map((row) => row.id)).toEqual([
      "req",
      "canonical-delegation-cancelled:x1",
      "canonical-delegation-cancelled:x2",
      "later",
    ]);
    expect(shown[1].turn).toMatchObject({ status: "cancelled", message: "Stopped", error: "Request stopped" });
    expect(shown[1].sender).toBe("Helper");
  });

  it("a pending delegation shows a waiting row until its request has a reply", () => {
    const exchange = {
      id: "x1",
      sessionId: "s1",
      initiatorIdentityId: "human:me",
      targetIdentityId: BOB_AGENT,
      requestMessageId: "req",
      transport: "cloud",
      status: "processing",
      createdAtMs: T,
    };
    const request = message({ id: "req", contentText: "ask", createdAtMs: T });
    expect(rows([request], { delegatedExchanges: [exchange] }).map((row) => row.id)).toEqual([
      "req",
      "canonical-delegation-processing:x1",
    ]);
    const reply = agentReply({
      id: "r",
      senderIdentityId: BOB_AGENT,
      senderRole: "external-agent",
      contentText: "yes",
      parentMessageId: "req",
      createdAtMs: T + 5,
    });
    expect(rows([request, reply], { delegatedExchanges: [exchange] }).map((row) => row.id)).toEqual(["req", "r"]);
  });

  it.each([
    [{ status: "processing", contentText: "" }, "processing", "", ""],
    [
      { status: "processing", contentText: "Queued…", content: { execution: { phase: "queued" } } },
      "queued",
      "",
      "Queued…",
    ],
    [{ status: "processing", contentText: "partial" }, "writing", "partial", "Replying…"],
    [
      {
        status: "processing",
        contentText: "x",
        content: { localExecutionStatus: "tooling", localExecutionMessage: "Using tools" },
      },
      "tooling",
      "x",
      "Using tools",
    ],
    [{ status: "complete", contentText: "fine" }, "complete", "fine", "Complete"],
    [
      { status: "cancelled", contentText: "Response stopped by agent owner." },
      "cancelled",
      "",
      "Response stopped by agent owner.",
    ],
    [
      { status: "cancelled", contentText: "", content: { cancelledByRole: "sender" } },
      "cancelled",
      "",
      "Request canceled by sender.",
    ],
    // Both the answer and the error say it stopped: the one naming who stopped it is the notice.
    [
      { status: "cancelled", contentText: "Stopped", content: { error: "Request cancelled by sender." } },
      "cancelled",
      "",
      "Request cancelled by sender.",
    ],
    [
      { status: "cancelled", contentText: "Response stopped by agent owner.", content: { error: "Stopped" } },
      "cancelled",
      "",
      "Response stopped by agent owner.",
    ],
    [
      { status: "cancelled", contentText: " Stopped ", content: { error: "Response canceled" } },
      "cancelled",
      "",
      "Stopped",
    ],
    [
      {
        status: "failed",
        contentText: "",
        sourceTransport: "cloud-agent",
        content: { errorCode: "owner_online", error: "x" },
      },
      "failed",
      "",
      "Failed",
    ],
  ])("%j → %s", (extra, status, answer, line) => {
    const [, row] = rows([
      message({ id: "req", contentText: "q", createdAtMs: T }),
      agentReply({ id: "a", parentMessageId: "req", createdAtMs: T + 1, ...extra }),
    ]);
    expect(row.turn).toMatchObject({ status, assistantText: answer, message: line });
  });

  it("an open group agent answer to the viewer's own request points at the request to stop; others do not", () => {
    const group = (extra: Parameters<typeof message>[0]) =>
      message({ sessionId: "s1", sourceTransport: "cloud-group", ...extra });
    const open = (id: string, requestId: string, status = "processing") =>
      agentReply({
        id,
        senderIdentityId: BOB_AGENT,
        senderRole: "external-agent",
        status,
        parentMessageId: requestId,
        sourceTransport: "cloud-group-agent",
        content: { requestId, deliveryState: status } as Json,
        createdAtMs: T + 10,
      });
    const shown = rows([
      group({ id: "mine", contentText: "@BobHelper plan it", createdAtMs: T }),
      group({
        id: "bobs",
        senderIdentityId: BOB,
        senderRole: "person",
        contentText: "@BobHelper me too",
        createdAtMs: T + 1,
      }),
      open("a-mine", "mine"),
      open("a-bobs", "bobs"),
      group({ id: "mine-2", contentText: "@BobHelper and then?", createdAtMs: T + 2 }),
      open("a-done", "mine-2", "complete"),
    ]);
    const pending = (id: string) => shown.find((r) => r.id === id)?.turn?.pendingCollaborationAgentRequest ?? null;
    expect([pending("a-mine"), pending("a-bobs"), pending("a-done")]).toEqual([
      { conversationId: "s1", requestId: "mine" },
      null,
      null,
    ]);
  });

  it("a cloud fallback failure is worded for the user", () => {
    const [, row] = rows([
      message({ id: "req", contentText: "q", createdAtMs: T }),
      agentReply({
        id: "a",
        parentMessageId: "req",
        status: "failed",
        sourceTransport: "cloud-agent",
        content: { errorCode: "owner_online", error: "owner online" },
      }),
    ]);
    expect(row.turn?.error).toBe("The owner device is online, so Tamsu will answer from the device.");
  });

  it("keeps thinking and tools for the own agent, and only plan tools for another party's agent", () => {
    const tools: Json = [{ name: "bash", arguments: { command: "ls" } }, { name: "update_plan" }, { status: "x" }];
    const shown = rows([
      agentReply({ id: "own", content: { thinkingText: "hmm", tools, taskTarget: "User: Bob" } }),
      agentReply({
        id: "ext",
        senderIdentityId: BOB_AGENT,
        senderRole: "external-agent",
        content: { thinkingText: "hidden", tools },
      }),
    ]);
    expect(shown[0].turn?.tools.map((tool) => tool.id)).toEqual(["canonical-tool-0", "canonical-tool-1"]);
    expect(shown[0].turn?.tools[1].arguments).toBe('{"taskTarget":"User: Bob"}');
    expect(shown[0].turn?.thinkingText).toBe("hmm");
    expect(shown[1].turn?.thinkingText).toBe("");
    expect(shown[1].turn?.tools).toHaveLength(2);
    expect(shown[0]).toMatchObject({ sender: "Tamsu", senderOwnerName: "You", role: "owned-agent" });
  });

  it.each<[string, Partial<CanonicalSession>, Json, string]>([
    ["a chat of two names the person it answers", { kind: "self-agent" }, {}, "User: Tamsu"],
    ["…or the person its content names", { kind: "self-agent" }, { targetDisplayName: "Bob" }, "User: Bob"],
    ["a group names the group", { kind: "group", title: "Trip" }, {}, "Group: Trip"],
    [
      "an untitled group its space",
      { kind: "group", title: "New session", metadata: { groupSpaceId: "group:space-9" } },
      {},
      "Group: space-9",
    ],
    ["a group without either a shared session", { kind: "group", title: "" }, {}, "Group: Shared session"],
  ])("a plan without a target of its own: %s", (_case, session, content, target) => {
    const base = state([
      agentReply({
        id: "own",
        content: { tools: [{ name: "update_plan", arguments: { steps: [] } }], ...(content as object) },
      }),
    ]);
    const projected = projectSession({ ...base, sessions: [{ ...base.sessions[0], ...session }] }, "s1", {
      nowMs: T + 60_000,
    })!;
    expect(JSON.parse(projected.rows[0].turn!.tools[0].arguments).taskTarget).toBe(target);
  });
});

describe("a transcript that only stands in for one not read yet", () => {
  it.each([
    ["Select a local session", true],
    ["Session ready", true],
    ["Draft session", true],
    ["Opening my local chat history…", true],
    ["Opening your local chat history", true],
    ["Selected a local session by hand", false],
  ])("%j: %s", (text, placeholder) => {
    expect(isPlaceholderTranscript([{ role: "system", text }])).toBe(placeholder);
    expect(isPlaceholderTranscript([{ role: "user", text }])).toBe(false);
    expect(
      isPlaceholderTranscript([
        { role: "system", text },
        { role: "system", text },
      ]),
    ).toBe(false);
  });
});

describe("ordering and rows", () => {
  it("a reply whose parent has a later timestamp still sorts after its parent", () => {
    expect(
      rows([
        message({ id: "b", contentText: "after", createdAtMs: T + 5 }),
        agentReply({ id: "reply", contentText: "r", parentMessageId: "parent", createdAtMs: T }),
        message({ id: "parent", contentText: "p", createdAtMs: T + 3 }),
      ]).map((row) => row.id),
    ).toEqual(["parent", "reply", "b"]);
  });

  it("parent cycles are cut", () => {
    expect(
      rows([
        message({ id: "x", contentText: "x", parentMessageId: "y", createdAtMs: T + 1 }),
        message({ id: "y", contentText: "y", parentMessageId: "x", createdAtMs: T }),
      ]).map((row) => row.id),
    ).toHaveLength(2);
  });

  it("a plan card message with text shows the card row first", () => {
    const planCard = {
      eventId: "e1",
      revision: 1,
      title: "Dinner",
      state: "polling",
      options: [],
      participants: [],
      managerIds: [],
    };
    const shown = rows([message({ id: "m", contentText: "Who is in?", content: { planCard }, createdAtMs: T })]);
    expect(shown.map((row) => [row.id, row.text, Boolean(row.planCard)])).toEqual([
      ["m#plan-card", "", true],
      ["m", "Who is in?", false],
    ]);
  });

  it("hides sync-only messages and placeholder channel renames, and drops empty system rows", () => {
    const projection = projectSession(
      state([
        message({ id: "sync", contentText: "x", content: { synchronizationOnly: true } }),
        message({
          id: "rename",
          senderRole: "system",
          messageKind: "status",
          contentText: "Me changed the channel name to New chat",
          content: { kind: "session-title-update", title: "New chat" },
        }),
        message({ id: "empty", senderRole: "system", contentText: "" }),
        message({ id: "ok", contentText: "kept" }),
        message({ id: "sending", contentText: "wait", status: "sending" }),
        message({
          id: "queued-cancelled",
          contentText: "never mind",
          status: "cancelled",
          content: { queuedMessage: true, deliveryState: "queued" },
        }),
        message({
          id: "queued-sent",
          contentText: "went out",
          status: "sent",
          content: { queuedMessage: true, deliveryState: "queued" },
        }),
      ]),
      "s1",
    )!;
    expect(projection.rows.map((row) => row.id)).toEqual(["ok", "sending", "queued-sent"]);
    expect(projection.readableCount).toBe(3);
  });

  it("a person's @tamsu becomes the handle of that person's agent", () => {
    const [row] = rows([
      message({ id: "p", senderIdentityId: BOB, senderRole: "person", contentText: "@tamsu, look" }),
    ]);
    expect(row).toMatchObject({ role: "person", sender: "Bob", showSenderMeta: true, text: "@HelperBob, look" });
  });

  it("a request wrapped with context shows only the request", () => {
    const [row] = rows([message({ id: "m", contentText: "Context: earlier talk\nRequest: what now?" })]);
    expect(row.text).toBe("what now?");
  });

  it("malformed content reads as empty and attachments without a name or kind are dropped", () => {
    const [row] = rows([
      message({
        id: "m",
        contentText: "pic",
        content: {
          attachments: [
            { name: "a.png", kind: "image", widthPixels: 0 },
            { kind: "image" },
            { name: "b", kind: "video" },
          ],
        },
      }),
      message({ id: "n", contentText: "x", content: "not an object" as never }),
    ]);
    expect(row.attachments).toEqual([
      expect.objectContaining({ name: "a.png", kind: "image", widthPixels: undefined }),
    ]);
  });
});

describe("receipts and edits", () => {
  it("an own group message carries its readers with their names; an edited message is marked", () => {
    const [read, edited, unread] = rows([
      message({
        id: "m1",
        contentText: "lunch?",
        createdAtMs: T,
        content: {
          readReceiptSummary: {
            count: 2,
            participants: [{ id: BOB, readAt: "2026-01-01T00:00:00Z" }, { id: "human:cy", name: "Cy" }, { id: BOB }],
          },
        },
      }),
      message({
        id: "m2",
        senderIdentityId: BOB,
        contentText: "yes",
        createdAtMs: T + 10,
        content: { editedAt: "2026-01-01T00:01:00Z" },
      }),
      message({
        id: "m3",
        contentText: "where?",
        createdAtMs: T + 20,
        content: { readReceiptSummary: { count: 0, participants: [] }, editedAt: null },
      }),
    ]);
    expect(read.readReceiptSummary).toEqual({
      count: 2,
      participants: [
        { id: BOB, name: "Bob", avatar: null, readAt: "2026-01-01T00:00:00Z" },
        { id: "human:cy", name: "Cy", avatar: null, readAt: null },
      ],
    });
    expect(read.edited).toBeUndefined();
    expect(edited.edited).toBe(true);
    expect(edited.readReceiptSummary).toBeUndefined();
    expect(unread.readReceiptSummary).toBeUndefined();
    expect(unread.edited).toBeUndefined();
  });

  it("a reader without a picture of its own in the receipt shows its identity's picture", () => {
    const base = state([
      message({
        id: "m1",
        contentText: "lunch?",
        createdAtMs: T,
        content: {
          readReceiptSummary: {
            count: 1,
            participants: [{ id: BOB }, { id: "human:cy", avatar: "https://cdn.test/cy.png" }],
          },
        },
      }),
    ]);
    const identities = base.identities.map((i) =>
      i.id === BOB ? { ...i, profileImageUrl: "https://cdn.test/bob.png" } : i,
    );
    const [row] = projectSession({ ...base, identities }, "s1", { nowMs: T + 60_000 })!.rows;
    expect(row.readReceiptSummary?.participants.map((p) => p.avatar)).toEqual([
      "https://cdn.test/bob.png",
      "https://cdn.test/cy.png",
    ]);
  });
});

describe("quoted messages", () => {
  it("a reply quotes its source at the source's time label, also when the source shows no row", () => {
    const shown = rows([
      message({
        id: "req",
        contentText: "@Tamsu plan it",
        sourceTransport: "desktop-chat-ui",
        content: { timeLabel: "09:41" },
        createdAtMs: T,
      }),
      message({ id: "echo", contentText: "plan it", sourceTransport: "desktop-chat", createdAtMs: T + 3000 }),
      agentReply({ id: "a1", contentText: "Planned", parentMessageId: "req", createdAtMs: T + 4000 }),
      agentReply({ id: "a2", contentText: "Again", parentMessageId: "echo", createdAtMs: T + 5000 }),
    ]);
    expect(shown.map((row) => row.id)).toEqual(["req", "a1", "a2"]);
    expect(shown.map((row) => row.sourceMessage?.timeLabel)).toEqual([undefined, "09:41", timeLabel(T + 3000)]);
  });
});

describe("memoisation", () => {
  it("an unchanged session returns the same projection; a delta keeps the unchanged rows", () => {
    const projector = new TranscriptProjector();
    const messages = [
      message({ id: "a", contentText: "one", createdAtMs: T }),
      agentReply({ id: "b", contentText: "two", parentMessageId: "a", createdAtMs: T + 1 }),
    ];
    const first = projector.project(state(messages), "s1", T)!;
    const copy = JSON.parse(JSON.stringify(state(messages)));
    expect(projector.project(copy, "s1", T)).toBe(first);
    const next = [...messages, message({ id: "c", contentText: "three", createdAtMs: T + 2 })];
    const second = projector.project(state(next), "s1", T)!;
    expect(second).not.toBe(first);
    expect(second.rows[0]).toBe(first.rows[0]);
    expect(second.rows[1]).toBe(first.rows[1]);
    const edited = [next[0], { ...next[1], contentText: "two, edited" }, next[2]];
    const third = projector.project(state(edited), "s1", T)!;
    expect(third.rows[0]).toBe(second.rows[0]);
    expect(third.rows[1]).not.toBe(second.rows[1]);
    expect(third.rows[2]).toBe(second.rows[2]);
  });

  it("a changed sender name rebuilds the rows", () => {
    const projector = new TranscriptProjector();
    const messages = [message({ id: "p", senderIdentityId: BOB, senderRole: "person", contentText: "hey" })];
    const first = projector.project(state(messages), "s1", T)!;
    const renamed = state(messages);
    renamed.identities = renamed.identities.map((identity) =>
      identity.id === BOB ? { ...identity, displayName: "Robert" } : identity,
    );
    expect(projector.project(renamed, "s1", T)!.rows[0].sender).toBe("Robert");
    expect(first.rows[0].sender).toBe("Bob");
    expect(AGENT).toBe("agent:local");
  });

  it("an in-place edit rebuilds the edited row and the rows quoting it, and still applies the hiding rules", () => {
    const projector = new TranscriptProjector();
    const request = message({ id: "req", contentText: "hi", createdAtMs: T });
    const failed = agentReply({
      id: "np",
      contentText: "partial",
      status: "processing",
      content: { requestMessageId: "req" },
      sourceTransport: "desktop-chat-ui",
      createdAtMs: T + 1,
    });
    const other = message({ id: "other", contentText: "unrelated", createdAtMs: T + 2 });
    const first = projector.project(state([request, failed, other]), "s1", T)!;
    const streamed = { ...failed, contentText: "partial answer" };
    const second = projector.project(state([request, streamed, other]), "s1", T)!;
    expect(second.rows[1].turn?.assistantText).toBe("partial answer");
    expect(second.rows[0]).toBe(first.rows[0]);
    expect(second.rows[2]).toBe(first.rows[2]);
    const edited = { ...request, contentText: "hello" };
    const third = projector.project(state([edited, streamed, other]), "s1", T)!;
    expect(third.rows[1].sourceMessage?.text).toBe("hello");
    const noProvider = { ...streamed, status: "failed", contentText: "No provider configured yet." };
    const answer = agentReply({
      id: "ok",
      contentText: "Fine",
      content: { requestMessageId: "req" },
      createdAtMs: T + 3,
    });
    projector.project(state([edited, noProvider, other]), "s1", T);
    expect(projector.project(state([edited, noProvider, other, answer]), "s1", T)!.rows.map((row) => row.id)).toEqual([
      "req",
      "other",
      "ok",
    ]);
  });

  // Each step from one session to the next: the projector's answer matches a projection from nothing, and the rows of
  // messages the step does not touch stay the same objects.
  const base = () => [
    message({ id: "q1", contentText: "first question", createdAtMs: T }),
    agentReply({
      id: "a1",
      contentText: "first answer",
      parentMessageId: "q1",
      createdAtMs: T + 1000,
      content: { tools: [{ id: "t1", name: "bash", status: "running", arguments: "{}" }] },
    }),
    message({ id: "q2", contentText: "second question", createdAtMs: T + 2000 }),
    agentReply({ id: "a2", contentText: "second answer", parentMessageId: "q2", createdAtMs: T + 3000 }),
    message({
      id: "plan",
      contentText: "Who is in?",
      content: {
        planCard: {
          eventId: "e1",
          revision: 1,
          title: "Dinner",
          state: "polling",
          options: [],
          participants: [],
          managerIds: [],
        },
      },
      createdAtMs: T + 3500,
    }),
    message({ id: "q3", contentText: "third question", createdAtMs: T + 4000 }),
    agentReply({
      id: "a3",
      contentText: "partial",
      status: "processing",
      parentMessageId: "q3",
      createdAtMs: T + 5000,
    }),
    agentReply({
      id: "a4",
      contentText: "about that answer",
      content: { replyToMessageId: "a2" },
      createdAtMs: T + 4500,
    }),
  ];
  const swap = (list: ReturnType<typeof base>, id: string, change: object) =>
    list.map((m) => (m.id === id ? { ...m, ...change } : m));
  it.each([
    [
      "the streaming answer grows",
      (list: ReturnType<typeof base>) => swap(list, "a3", { contentText: "partial and more" }),
      ["a3"],
    ],
    [
      "an answer in the middle is edited, and the answer quoting it",
      (list: ReturnType<typeof base>) => swap(list, "a2", { contentText: "second answer, edited" }),
      ["a2", "a4"],
    ],
    [
      "a question is edited and its answer quotes it",
      (list: ReturnType<typeof base>) => swap(list, "q2", { contentText: "second question?" }),
      ["q2", "a2"],
    ],
    [
      "a tool result arrives",
      (list: ReturnType<typeof base>) =>
        swap(list, "a1", {
          content: { tools: [{ id: "t1", name: "bash", status: "done", arguments: "{}", resultText: "ok" }] },
        }),
      ["a1"],
    ],
    [
      "the answer finishes",
      (list: ReturnType<typeof base>) => swap(list, "a3", { status: "complete", contentText: "done" }),
      ["a3"],
    ],
    [
      "a message shown with its plan card is edited",
      (list: ReturnType<typeof base>) => swap(list, "plan", { contentText: "Who is in? Friday" }),
      ["plan#plan-card", "plan"],
    ],
    [
      "a message is inserted in the middle",
      (list: ReturnType<typeof base>) => [
        ...list.slice(0, 2),
        message({ id: "q1b", contentText: "aside", createdAtMs: T + 1500 }),
        ...list.slice(2),
      ],
      ["q1b"],
    ],
    ["a message is removed", (list: ReturnType<typeof base>) => list.filter((m) => m.id !== "a2"), ["q2", "a4"]],
    ["nothing changes but the objects", (list: ReturnType<typeof base>) => JSON.parse(JSON.stringify(list)), []],
  ])("%s: the rows match a projection from nothing", (_name, step, rebuilt: string[]) => {
    const projector = new TranscriptProjector();
    const before = base();
    const first = projector.project(state(before), "s1", T)!;
    const after = step(before);
    const second = projector.project(state(after), "s1", T)!;
    expect(second.rows).toEqual(projectSession(state(after), "s1", { nowMs: T })!.rows);
    expect(second).toMatchObject({ readableCount: expect.any(Number) });
    const byId = new Map(first.rows.map((row) => [row.id, row]));
    for (const row of second.rows) {
      if (rebuilt.includes(row.id!)) expect(row, row.id).not.toBe(byId.get(row.id));
      else expect(row, row.id).toBe(byId.get(row.id));
    }
    // A next step on top of this one still matches, and rebuilds only what it changes.
    const later = swap(after, "a3", { contentText: "partial, then the end" });
    const third = projector.project(state(later), "s1", T)!;
    expect(third.rows).toEqual(projectSession(state(later), "s1", { nowMs: T })!.rows);
    third.rows.forEach((row, at) =>
      row.id === "a3" ? expect(row).not.toBe(second.rows[at]) : expect(row, row.id).toBe(second.rows[at]),
    );
  });

  it("an edit of the later of two messages with one id changes that message's rows, not the earlier one's", () => {
    const projector = new TranscriptProjector();
    const messages = [
      agentReply({ id: "dup", contentText: "older copy", createdAtMs: T }),
      message({ id: "q", contentText: "between", createdAtMs: T + 1000 }),
      agentReply({ id: "dup", contentText: "newer copy", createdAtMs: T + 2000 }),
    ];
    projector.project(state(messages), "s1", T);
    const edited = messages.map((m, at) => (at === 2 ? { ...m, contentText: "newer copy, edited" } : m));
    const rows = projector.project(state(edited), "s1", T)!.rows;
    expect(rows).toEqual(projectSession(state(edited), "s1", { nowMs: T })!.rows);
    expect(rows.map((row) => row.turn?.assistantText ?? row.text).sort()).toEqual([
      "between",
      "newer copy, edited",
      "older copy",
    ]);
  });
});

describe("turn texts", () => {
  // Whitespace of every kind trim() removes counts as none around a stop or placeholder text.
  it.each([
    ["Stopped", true, false],
    ["\n\u00a0Response canceled by sender.\ufeff ", true, false],
    ["stopped, then more", false, false],
    ["Processing…", false, true],
    ["\t queued...\u2028", false, true],
    ["queued for later", false, false],
    ["", false, false],
  ])("%j: stop %s, placeholder %s", (value, stop, placeholder) => {
    expect(isStopText(value)).toBe(stop);
    expect(isPlaceholderReplyText(value)).toBe(placeholder);
  });

  it("labels each minute of a day by the local clock", () => {
    const midnight = new Date(2026, 0, 1).getTime();
    for (let minute = 0; minute < 24 * 60; minute += 7) {
      const date = new Date(midnight + minute * 60_000 + 59_999);
      expect(timeLabel(date.getTime())).toBe(
        `${String(date.getHours()).padStart(2, "0")}:${String(date.getMinutes()).padStart(2, "0")}`,
      );
    }
    expect(timeLabel(Number.NaN)).toBe("NaN:NaN");
  });
});
