import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { TranscriptRowView } from "../../src/conversation/TranscriptRowView";
import { withEditRows } from "../../src/conversation/editRows";
import type { TranscriptRow, TurnView } from "../../src/transcript/types";
import { createWindowState } from "../../src/app/windowComposition";
import { WindowContext } from "../../src/window/windowContext";

const turn = (extra: Partial<TurnView>): TurnView => ({
  id: "t",
  sessionId: "s",
  prompt: "",
  status: "complete",
  message: "",
  assistantText: "",
  thinkingText: "",
  tools: [],
  completed: true,
  succeeded: true,
  ...extra,
});
const agentRow = (extra: Partial<TurnView>): TranscriptRow => ({
  id: "a",
  role: "owned-agent",
  sender: "Tamsu",
  text: "",
  time: "09:00",
  turn: turn(extra),
});

describe("an agent row", () => {
  it("shows the background sessions its turn started, with their sync state, and opens one", () => {
    const spawn = {
      id: "t1",
      name: "task_operator",
      status: "completed",
      arguments: "{}",
      resultText:
        'Started.\n\nBackground session: {"sessionId":"sub-1","turnId":"x","title":"Tidy the notes","status":"running"}',
    };
    const opened: unknown[] = [];
    const windowState = createWindowState();
    const subsessionViews = windowState.subsessions;
    render(
      <WindowContext.Provider value={windowState}>
        <TranscriptRowView
          row={agentRow({ assistantText: "On it.", tools: [spawn] })}
          grouped={false}
          separator={null}
          viewerId="me"
          onOpenBackgroundSession={(s) => opened.push(s)}
        />
      </WindowContext.Provider>,
    );
    const card = screen.getByRole("group", { name: "Background session" });
    expect(card.textContent).toBe("AgentTidy the notesStatus: RunningOpen");
    act(() => subsessionViews.note("sub-1", { status: "failed" }));
    expect(card.textContent).toContain("Status: Failed");
    act(() => subsessionViews.note("sub-1", { unavailable: "This task has no shared request identity." }));
    expect(card.textContent).toContain("Sync unavailable");
    act(() => subsessionViews.note("sub-1", { stopping: true }));
    expect(card.textContent).toContain("Stopping…");
    fireEvent.click(screen.getByRole("button", { name: "Open background agent session: Tidy the notes" }));
    expect(opened).toEqual([{ sessionId: "sub-1", title: "Tidy the notes" }]);
  });

  it.each([
    [
      "compacting",
      "Compressing conversation…",
      "Tamsu is summarizing older history before sending the next model request. New messages will wait in the queue.",
    ],
    [
      "compacted",
      "Conversation compressed",
      "The preserved summary is in the session and Tamsu is continuing with the queued request.",
    ],
    ["compaction_failed", "Compression needs attention", "summary too long"],
  ] as const)("a %s turn shows its compression card", (status, title, text) => {
    render(
      <TranscriptRowView
        row={agentRow({ status, completed: false, error: status === "compaction_failed" ? "summary too long" : null })}
        grouped={false}
        separator={null}
        viewerId="me"
      />,
    );
    const card = screen.getByRole("status");
    expect(card.textContent).toBe(title + text);
  });

  it("a turn that waits for another party's agent offers to stop its request, once at a time", async () => {
    let finish: () => void = () => {};
    const stops: string[][] = [];
    const pending = { conversationId: "cloud:conversation:acct_bob:person", requestId: "r1" };
    render(
      <TranscriptRowView
        row={agentRow({
          status: "processing",
          completed: false,
          succeeded: false,
          pendingCollaborationAgentRequest: pending,
        })}
        grouped={false}
        separator={null}
        viewerId="me"
        onStopAgentRequest={(c, r) => {
          stops.push([c, r]);
          return new Promise<void>((resolve) => (finish = resolve));
        }}
      />,
    );
    expect(screen.getByRole("status").textContent).toContain("Waiting for agent response");
    fireEvent.click(screen.getByRole("button", { name: "Stop agent request" }));
    const stopping = screen.getByRole("button", { name: "Stopping agent request" }) as HTMLButtonElement;
    expect([stopping.title, stopping.disabled]).toEqual(["Stopping…", true]);
    expect(stops).toEqual([[pending.conversationId, "r1"]]);
    await act(async () => finish());
    expect(screen.getByRole("button", { name: "Stop agent request" })).toBeTruthy();
  });

  it("a finished answer to a request offers no stop", () => {
    render(
      <TranscriptRowView
        row={agentRow({
          assistantText: "Done.",
          pendingCollaborationAgentRequest: { conversationId: "c", requestId: "r1" },
        })}
        grouped={false}
        separator={null}
        viewerId="me"
        onStopAgentRequest={async () => {}}
      />,
    );
    expect(screen.queryByRole("button", { name: /agent request/ })).toBeNull();
  });

  it("a finished answer can be hidden and shown again", () => {
    render(
      <TranscriptRowView
        row={agentRow({ assistantText: "The plan is ready." })}
        grouped={false}
        separator={null}
        viewerId="me"
      />,
    );
    fireEvent.click(screen.getByRole("button", { name: "Hide response" }));
    expect(screen.queryByText("The plan is ready.")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Show response" }));
    expect(screen.getByText("The plan is ready.")).toBeTruthy();
  });
});

describe("a human bubble", () => {
  const own = (extra: Partial<TranscriptRow>): TranscriptRow => ({
    id: "m",
    role: "user",
    sender: "Me",
    isOwnMessage: true,
    text: "hello",
    time: "09:00",
    ...extra,
  });

  it("shows the edited mark and, for its own messages, who has seen it", () => {
    const participants = ["Bob", "Cy", "Di", "Ed", "Flo"].map((name) => ({ id: `human:${name}`, name }));
    const { container, rerender } = render(
      <TranscriptRowView
        row={own({ edited: true, statusChips: ["read"], readReceiptSummary: { count: 5, participants } })}
        grouped={false}
        separator={null}
        viewerId="me"
      />,
    );
    expect(screen.getByText("edited")).toBeTruthy();
    const receipts = screen.getByLabelText("Seen by Bob, Cy, Di, Ed, Flo");
    expect(receipts.textContent).toBe("BCDE5 Seen");
    expect(container.querySelectorAll(".tamsu-receipt-avatar")).toHaveLength(4);
    rerender(
      <TranscriptRowView
        row={own({ readReceiptSummary: { count: 3, participants: [] } })}
        grouped={false}
        separator={null}
        viewerId="me"
      />,
    );
    expect(screen.getByTitle("3 seen").textContent).toBe("3 Seen");
    expect(screen.queryByText("edited")).toBeNull();
    rerender(
      <TranscriptRowView
        row={{ ...own({ readReceiptSummary: { count: 3, participants: [] } }), isOwnMessage: false, role: "person" }}
        grouped={false}
        separator={null}
        viewerId="me"
      />,
    );
    expect(screen.queryByText("3 Seen")).toBeNull();
  });

  it("draws a reader's remote picture through the desktop's image loader, and its initial until then", async () => {
    const asked: unknown[] = [];
    let answer: (url: string) => void = () => {};
    window.__TAMSU__ = {
      invoke: (name: string, args?: unknown) => {
        asked.push([name, args]);
        return new Promise((resolve) => (answer = resolve));
      },
      listen: async () => () => {},
    };
    try {
      const participants = [
        {
          id: "human:acct_bob",
          name: "Bob",
          avatar: "https://cdn.test/bob-receipt.png",
          readAt: "2026-05-01T12:00:00Z",
        },
      ];
      const { container } = render(
        <TranscriptRowView
          row={own({ statusChips: ["read"], readReceiptSummary: { count: 1, participants } })}
          grouped={false}
          separator={null}
          viewerId="me"
        />,
      );
      expect(screen.getByLabelText("Seen by Bob").textContent).toBe("B1 Seen");
      expect(asked).toEqual([
        ["desktop_fetch_remote_image_data_url", expect.objectContaining({ url: "https://cdn.test/bob-receipt.png" })],
      ]);
      await act(async () => answer("data:image/png;base64,AAAA"));
      expect(container.querySelector("img.tamsu-receipt-avatar")?.getAttribute("src")).toBe(
        "data:image/png;base64,AAAA",
      );
    } finally {
      delete window.__TAMSU__;
    }
  });

  it("a failed message to someone who is not a contact offers the request once: Sending…, then Request sent or Try again from Contacts.", async () => {
    let settle: (ok: boolean) => void = () => {};
    const send = vi.fn(
      () => new Promise<void>((resolve, reject) => (settle = (ok) => (ok ? resolve() : reject(new Error("no"))))),
    );
    const failed = own({ statusChips: ["failed"] });
    const { rerender } = render(
      <TranscriptRowView
        row={own({ statusChips: ["delivered"] })}
        grouped={false}
        separator={null}
        viewerId="me"
        contactRequest={{ pending: false, send }}
      />,
    );
    expect(screen.queryByText(/Message not delivered/)).toBeNull();
    rerender(
      <TranscriptRowView
        row={failed}
        grouped={false}
        separator={null}
        viewerId="me"
        contactRequest={{ pending: false, send }}
      />,
    );
    fireEvent.click(screen.getByRole("button", { name: "Send contact request" }));
    expect(screen.getByRole("button", { name: "Sending…" })).toHaveProperty("disabled", true);
    await act(async () => settle(true));
    expect(screen.getByRole("button", { name: "Request sent" })).toHaveProperty("disabled", true);
    expect(send).toHaveBeenCalledTimes(1);

    render(
      <TranscriptRowView
        row={{ ...failed, id: "m2" }}
        grouped={false}
        separator={null}
        viewerId="me"
        contactRequest={{ pending: false, send }}
      />,
    );
    fireEvent.click(screen.getByRole("button", { name: "Send contact request" }));
    await act(async () => settle(false));
    expect(screen.getByText(/Try again from Contacts\./)).toBeTruthy();
  });
  it.each([
    ["failed", "Failed · Retry"],
    ["partial", "Partial · Retry"],
  ])("a %s own message offers its retry, once at a time", async (chip, label) => {
    let finish: () => void = () => {};
    const retries: string[] = [];
    const onRetry = (row: TranscriptRow) => {
      retries.push(row.id ?? "");
      return new Promise<void>((resolve) => (finish = resolve));
    };
    render(
      <TranscriptRowView
        row={own({ statusChips: [chip], detail: "down" })}
        grouped={false}
        separator={null}
        viewerId="me"
        onRetry={onRetry}
      />,
    );
    const button = screen.getByRole("button", { name: "Retry sending message" }) as HTMLButtonElement;
    expect([button.textContent, button.title]).toEqual([label, "down"]);
    fireEvent.click(button);
    const running = screen.getByRole("button", { name: "Retrying message" }) as HTMLButtonElement;
    expect([running.textContent, running.disabled]).toEqual(["Retrying…", true]);
    fireEvent.click(running);
    expect(retries).toEqual(["m"]);
    await act(async () => finish());
    expect(screen.getByRole("button", { name: "Retry sending message" })).toBeTruthy();
  });

  it("offers no retry on a delivered message, on someone else's, or where a contact request stands instead", () => {
    const onRetry = vi.fn(async () => {});
    const { rerender } = render(
      <TranscriptRowView
        row={own({ statusChips: ["delivered"] })}
        grouped={false}
        separator={null}
        viewerId="me"
        onRetry={onRetry}
      />,
    );
    expect(screen.queryByRole("button", { name: /Retry/ })).toBeNull();
    rerender(
      <TranscriptRowView
        row={own({ statusChips: ["failed"], isOwnMessage: false, role: "person" })}
        grouped={false}
        separator={null}
        viewerId="me"
        onRetry={onRetry}
      />,
    );
    expect(screen.queryByRole("button", { name: /Retry/ })).toBeNull();
    rerender(
      <TranscriptRowView
        row={own({ statusChips: ["failed"] })}
        grouped={false}
        separator={null}
        viewerId="me"
        onRetry={onRetry}
        contactRequest={{ pending: false, send: async () => {} }}
      />,
    );
    expect(screen.queryByRole("button", { name: /Retry/ })).toBeNull();
  });

  it("a failed picture without text is retried from the picture", async () => {
    const onRetry = vi.fn(async () => {});
    render(
      <TranscriptRowView
        row={own({
          text: "",
          statusChips: ["failed"],
          attachments: [{ kind: "image", name: "map.png", mimeType: "image/png", attachmentId: "att_map" }],
        })}
        grouped={false}
        separator={null}
        viewerId="me"
        onRetry={onRetry}
      />,
    );
    expect(screen.queryByRole("button", { name: "Retry sending message" })).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Retry sending image" })));
    expect(onRetry).toHaveBeenCalledTimes(1);
  });

  it("shows a picture's time and delivery once: on a picture alone, else under the words", () => {
    const picture = { kind: "image" as const, name: "map.png", mimeType: "image/png", attachmentId: "att_map" };
    // [text, chip, own, on the picture, in the footer]
    const cases: Array<[string, string | undefined, boolean, string, string]> = [
      ["", "read", true, "09:00 ✓✓", ""],
      ["the map", "read", true, "", "09:00Read"],
      // Nothing to show on a received picture: its time stands under it.
      ["", undefined, false, "", "09:00"],
      // While it goes out the picture shows its progress, the footer its time and state.
      ["", "sending", true, "", "09:00Sending"],
    ];
    for (const [text, chip, isOwn, onPicture, footer] of cases) {
      const { container, unmount } = render(
        <TranscriptRowView
          row={own({
            text,
            isOwnMessage: isOwn,
            role: isOwn ? "user" : "person",
            statusChips: chip ? [chip] : undefined,
            attachments: [picture],
          })}
          grouped={false}
          separator={null}
          viewerId="me"
        />,
      );
      const overlay = container.querySelector(".tamsu-collage .tamsu-delivery:not(.tamsu-delivery-uploading)");
      expect([overlay?.textContent ?? "", container.querySelector("article > footer")?.textContent]).toEqual([
        onPicture,
        footer,
      ]);
      unmount();
    }
  });
});

describe("action and edit rows", () => {
  it.each<[string, TranscriptRow, string, string]>([
    [
      "action",
      { id: "x", role: "action", sender: "Tamsu", text: "Opened the report", detail: "report.pdf", time: "09:05" },
      ".tamsu-row-action",
      "Tamsu09:05Trace visibleOpened the reportreport.pdf",
    ],
    [
      "edit",
      {
        id: "x",
        role: "edit",
        sender: "Tamsu",
        text: "Renamed the title",
        detail: "1 file",
        time: "09:06",
        statusChips: ["delivered"],
      },
      ".tamsu-row-edit",
      "Tamsu • 09:06Renamed the titleDelivered1 file",
    ],
  ])("an %s row shows its sender, time, text and detail, not a bubble", (_role, row, selector, text) => {
    const { container } = render(<TranscriptRowView row={row} grouped={false} separator={null} viewerId="me" />);
    expect(container.querySelector(selector)?.textContent).toBe(text);
    expect(container.querySelector(".tamsu-bubble")).toBeNull();
  });
});

describe("the rows an edit and a compression leave", () => {
  const diff = "    -3 buy milk\n    +3 buy oat milk\n     4 and bread";
  const answer = agentRow({
    tools: [
      {
        id: "call_1",
        name: "edit",
        status: "done",
        arguments: JSON.stringify({ path: "notes.txt", edits: [] }),
        resultText: `Applied 1/1 edit(s) to notes.txt\n${diff}`,
      },
    ],
  });

  it("an edit of the own agent stands after its answer with the file, the counts and the diff, folded on request, and undone once", async () => {
    const rows = withEditRows([answer], "s1");
    expect(rows.map((row) => [row.role, row.text])).toEqual([
      ["owned-agent", ""],
      ["edit", "Applied 1/1 edit(s) to notes.txt"],
    ]);
    expect(rows[1].edit).toEqual({ sessionId: "s1", toolCallId: "call_1", path: "notes.txt", diff });
    const undone: string[] = [];
    const opened: string[] = [];
    const { container } = render(
      <TranscriptRowView
        row={rows[1]}
        grouped={false}
        separator={null}
        viewerId="me"
        onUndoEdit={async (edit) => void undone.push(edit.toolCallId)}
        onOpenFile={(path) => opened.push(path)}
      />,
    );
    expect(container.querySelector(".tamsu-row-edit header")?.textContent).toBe("Tamsu • 09:00");
    expect(
      [...container.querySelectorAll(".tamsu-diff tr")].map((tr) =>
        [...tr.querySelectorAll("td")].map((td) => td.textContent),
      ),
    ).toEqual([
      ["3", "", "-buy milk"],
      ["", "3", "+buy oat milk"],
      ["4", "4", "and bread"],
    ]);
    expect(container.querySelector(".tamsu-edit-additions")?.textContent).toBe("+1");
    expect(container.querySelector(".tamsu-edit-deletions")?.textContent).toBe("-1");
    fireEvent.click(screen.getByRole("button", { name: "Collapse diff preview" }));
    expect(container.querySelector(".tamsu-diff")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Expand diff preview" }));
    fireEvent.click(screen.getByRole("button", { name: "Open notes.txt" }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Undo" })));
    expect([undone, opened]).toEqual([["call_1"], ["notes.txt"]]);
    expect((screen.getByRole("button", { name: "Undone" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it.each<[string, TranscriptRow[], string | null]>([
    [
      "an edit that applied nothing",
      [
        agentRow({
          tools: [
            {
              id: "c",
              name: "edit",
              status: "error",
              arguments: "{}",
              resultText: "Applied 0/1 edit(s) to a.txt\nErrors:\nEdit 0: oldText not found in file",
            },
          ],
        }),
      ],
      "s1",
    ],
    ["a session of another device", [answer], null],
    [
      "another tool",
      [
        agentRow({
          tools: [
            { id: "c", name: "write", status: "done", arguments: "{}", resultText: "Applied 1/1 edit(s) to a.txt" },
          ],
        }),
      ],
      "s1",
    ],
  ])("%s leaves no edit row", (_case, rows, sessionId) => {
    expect(withEditRows(rows, sessionId).map((row) => row.role)).toEqual(["owned-agent"]);
  });

  it("the checkpoint of a compression says what it is and shows its summary on request", () => {
    const row: TranscriptRow = {
      id: "c",
      role: "system",
      sender: "Tamsu",
      text: "The user plans a trip.",
      detail: "Conversation compressed • 18000 tokens before",
      time: "10:00",
    };
    const { container } = render(<TranscriptRowView row={row} grouped={false} separator={null} viewerId="me" />);
    expect(container.querySelector(".tamsu-row-compressed")?.textContent).toBe(
      "Tamsu10:00Conversation compressedOlder history is now a compact checkpoint. Recent messages stay available for the next response.Show summary",
    );
    fireEvent.click(screen.getByRole("button", { name: "Show summary" }));
    expect(container.querySelector(".tamsu-row-compressed")?.textContent).toContain(
      "Hide summaryThe user plans a trip.",
    );
  });
});

describe("a received message's sender", () => {
  it.each([
    ["human:acct_tamsu_zorv", true],
    ["agent:cloud-agent:cloud_agent_tamsu_zorv", true],
    ["human:acct_bob", false],
    ["human:acct_tamsu_zorv_other", false],
  ])("%s is shown with the built-in agent's picture and tag: %s", (senderIdentityId, tagged) => {
    const row: TranscriptRow = {
      id: "p",
      role: "user",
      sender: "Zorv",
      text: "hello",
      time: "09:00",
      senderIdentityId,
      showSenderMeta: true,
      isOwnMessage: false,
    };
    const { container } = render(<TranscriptRowView row={row} grouped={false} separator={null} viewerId="me" />);
    expect(screen.queryByText("Built-in agent") !== null).toBe(tagged);
    expect(container.querySelector(".tamsu-sender-avatar")?.getAttribute("src") ?? null).toBe(
      tagged ? "/tamsu-zorv-avatar.svg" : null,
    );
  });
});

describe("a row's link preview", () => {
  it.each([
    [
      "the user's own message",
      { id: "p1", role: "user", sender: "Me", isOwnMessage: true, text: "see https://own.test/page", time: "09:00" },
      "https://own.test/page",
      true,
    ],
    [
      "the user's agent's answer",
      agentRow({ assistantText: "see https://agent.test/page" }),
      "https://agent.test/page",
      true,
    ],
    [
      "a person's message",
      { id: "p2", role: "person", sender: "Mallory", text: "see https://peer.test/page", time: "09:00" },
      "https://peer.test/page",
      false,
    ],
    [
      "another's agent's answer",
      { ...agentRow({ assistantText: "see https://theirs.test/page" }), id: "p3", role: "external-agent" },
      "https://theirs.test/page",
      false,
    ],
  ] as const)("of %s is fetched %s", async (_name, row, url, automatic) => {
    const asked: unknown[] = [];
    window.__TAMSU__ = {
      invoke: async (name: string, args?: unknown) => {
        asked.push([name, args]);
        return { title: "The page", siteName: "Site" };
      },
      listen: async () => () => {},
    };
    try {
      render(<TranscriptRowView row={row as TranscriptRow} grouped={false} separator={null} viewerId="me" />);
      await act(async () => {});
      const host = new URL(url).host;
      if (!automatic) {
        expect(asked).toEqual([]);
        fireEvent.click(screen.getByRole("button", { name: `Load preview of ${host}` }));
        await act(async () => {});
      }
      expect(asked).toEqual([["desktop_fetch_link_preview_metadata", { url }]]);
      expect(screen.getByRole("link", { name: `Open The page on ${host}` })).toBeTruthy();
    } finally {
      delete window.__TAMSU__;
    }
  });
});
