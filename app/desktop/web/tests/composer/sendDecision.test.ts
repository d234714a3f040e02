import { describe, expect, it } from "vitest";
import { decideSend, type SendInput } from "../../src/composer/sendDecision";
import { localCommand, matchModel, opensSettings, slashMenuItems } from "../../src/composer/slashCommands";
import { mentionTokenAt, rewriteOwnAgentPrefix } from "../../src/composer/mentionToken";
import { attachmentRefusal, formatLabel, pastedImageName } from "../../src/media/attachmentRules";
import { MessageQueue } from "../../src/composer/queue";

function input(extra: Partial<SendInput> = {}): SendInput {
  return {
    inDesktopShell: true,
    text: "hello",
    attachmentCount: 0,
    targetSessionId: "s1",
    shownConversationId: "s1",
    conversation: { id: "s1", route: "local-agent" },
    mentionScopeId: "s1",
    hasProviderAccess: true,
    sessionTurnRunning: false,
    sendInFlightSessionId: null,
    ...extra,
  };
}

describe("send decisions", () => {
  it.each<[string, Partial<SendInput>, unknown]>([
    ["outside the desktop", { inDesktopShell: false }, { kind: "preview-only" }],
    [
      "side chat missing",
      { targetSessionId: "side", conversation: null },
      { kind: "fail", message: "Unable to find that side chat." },
    ],
    ["side chat busy", { targetSessionId: "side", sessionTurnRunning: true }, { kind: "queue" }],
    ["side chat idle", { targetSessionId: "side" }, { kind: "start-turn", sideChat: true }],
    [
      "side chat of a cloud conversation",
      { targetSessionId: "side", conversation: { id: "c", route: "cloud" } },
      { kind: "cloud" },
    ],
    [
      "retry without the image",
      { retry: { attachmentsStillExist: false, route: "group", messageId: "m" } },
      { kind: "fail", message: "The original image is no longer available on this device." },
    ],
    [
      "retry without an id",
      { retry: { attachmentsStillExist: true, route: "cloud" } },
      { kind: "fail", message: "This message cannot be retried." },
    ],
    [
      "retry of a group message",
      { retry: { attachmentsStillExist: true, route: "group", messageId: "m" } },
      { kind: "retry-group" },
    ],
    [
      "retry elsewhere",
      { retry: { attachmentsStillExist: true, route: "other", messageId: "m" } },
      { kind: "fail", message: "Retry is unavailable for this conversation." },
    ],
    ["empty", { text: "  " }, { kind: "nothing" }],
    ["attachments only", { text: "", attachmentCount: 1 }, { kind: "start-turn", sideChat: false }],
    [
      "scope not ready",
      { mentionScopeId: "other" },
      { kind: "fail", message: "Chat is still loading. Try again in a moment." },
    ],
    ["no provider", { hasProviderAccess: false }, { kind: "no-provider", openAuthentication: true }],
    [
      "no provider in a discussion",
      { hasProviderAccess: false, inDiscussion: true },
      { kind: "fail", message: "No provider configured yet." },
    ],
    ["no provider, a forward", { hasProviderAccess: false, isForward: true }, { kind: "start-turn", sideChat: false }],
    [
      "command while running",
      { text: "/model gpt", sessionTurnRunning: true },
      { kind: "fail", message: "Commands are unavailable while this session is running. Your draft is preserved." },
    ],
    ["message while running", { sessionTurnRunning: true }, { kind: "queue" }],
    ["group", { conversation: { id: "s1", route: "group" } }, { kind: "group" }],
    [
      "support loading",
      { conversation: { id: "s1", route: "support" }, supportLoading: true },
      { kind: "fail", message: "Tamsu Support is still loading. Try again in a moment." },
    ],
    [
      "collaboration",
      { conversation: { id: "s1", route: "collaboration" } },
      { kind: "fail", message: "This chat is unavailable. Try again from the chat list." },
    ],
    [
      "local command",
      { text: "/compact" },
      { kind: "local-command", command: { kind: "reply", text: "/compact is not wired on desktop yet." } },
    ],
    ["same session in flight", { sendInFlightSessionId: "s1" }, { kind: "queue" }],
    ["other session in flight", { sendInFlightSessionId: "s2" }, { kind: "drop" }],
  ])("%s", (_name, extra, decision) => {
    expect(decideSend(input(extra))).toEqual(decision);
  });
});

describe("slash commands", () => {
  const commands = [
    { value: "/reload", label: "Reload", detail: "Refresh state" },
    { value: "/resume", label: "Resume" },
    { value: "/name", label: "Rename", detail: "Rename session" },
  ];

  it("typing /re lists the commands that start with it or contain it", () => {
    expect(slashMenuItems("/re", commands)?.map((item) => item.value)).toEqual(["/reload", "/resume", "/name"]);
    expect(slashMenuItems("/", commands)).toHaveLength(3);
    expect(slashMenuItems("/re load", commands)).toBeNull();
    expect(slashMenuItems("hi", commands)).toBeNull();
  });

  it.each([
    ["/new", { kind: "new-session" }],
    ["/login", { kind: "open-settings", section: "auth" }],
    ["/name  Trip plan ", { kind: "rename", title: "Trip plan" }],
    ["/skill list", { kind: "skill", text: "/skill list" }],
    ["/fork", null],
    ["/tree", null],
    ["hello /new", null],
  ])("%s", (text, command) => {
    expect(localCommand(text, 0)).toEqual(command);
  });

  it.each([
    [{ key: ".", ctrlKey: true }, true],
    [{ key: ".", metaKey: true }, true],
    [{ key: "." }, false],
    [{ key: ".", ctrlKey: true, shiftKey: true }, false],
    [{ key: ".", ctrlKey: true, altKey: true }, false],
    [{ key: ",", ctrlKey: true }, false],
  ])("the settings' shortcut %o: %s", (keys, opens) => {
    expect(opensSettings({ metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, ...keys })).toBe(opens);
  });

  it("a command with attachments is sent as a message", () => {
    expect(localCommand("/new", 1)).toBeNull();
  });

  it("matches a model by value, label and detail", () => {
    const options = [
      { value: "openai/gpt-5", label: "GPT-5", detail: "OpenAI" },
      { value: "anthropic/claude", label: "Claude", detail: "Anthropic" },
    ];
    expect(matchModel(options, "ANTHROPIC")?.value).toBe("anthropic/claude");
    expect(matchModel(options, "")).toBeNull();
  });
});

describe("mention tokens and attachments", () => {
  it.each([
    ["hi @bo", 6, { start: 3, text: "bo", quoted: false, query: "bo" }],
    ['hi @"Bob Sm', 11, { start: 3, text: '"Bob Sm', quoted: true, query: "bob sm" }],
    ["hi @bob smith", 13, null],
    ["mail\n@x", 7, { start: 5, text: "x", quoted: false, query: "x" }],
    ["no at sign", 5, null],
  ])("%j at %i", (draft, caret, token) => {
    const found = mentionTokenAt(draft, caret);
    expect(found ? { start: found.start, text: found.text, quoted: found.quoted, query: found.query } : null).toEqual(
      token,
    );
  });

  it.each([
    ["@tamsu: fix it", false, "@TamsuMia: fix it"],
    ["@My Tamsu fix it", false, "@TamsuMia fix it"],
    ["@tamsutastic", false, "@tamsutastic"],
    ["@tamsu fix", true, "@tamsu fix"],
  ])("%s", (text, taken, out) => {
    expect(rewriteOwnAgentPrefix(text, "TamsuMia", taken)).toBe(out);
  });

  it("pasting a 70 MiB PNG fails, the native picker takes it", () => {
    const size = 70 * 1024 * 1024;
    expect(attachmentRefusal(size, true, false)).toBe("Use Files and folders to attach images larger than 64 MiB.");
    expect(attachmentRefusal(size, true, true)).toBeNull();
    expect(attachmentRefusal(2_147_483_649, false, true)).toBe("Attachments must be 2 GiB or smaller.");
  });

  it("names pasted images and labels formats", () => {
    expect(pastedImageName("pi-clipboard-0123456789abcdef.PNG", new Date(2026, 11, 16, 9, 5, 7))).toEqual({
      shown: "Image attachment",
      stored: "Screenshot 2026-12-16 09.05.07.png",
    });
    expect(pastedImageName("holiday.png", new Date())).toBeNull();
    expect(formatLabel("a.tar.gz")).toBe("GZ");
    expect(formatLabel("blob", "image/svg+xml")).toBe("SVG");
    expect(formatLabel("blob")).toBe("FILE");
  });
});

describe("queue", () => {
  it("keeps queued messages per session in storage and removes the key when empty", () => {
    const data = new Map<string, string>();
    const store = {
      getItem: (k: string) => data.get(k) ?? null,
      setItem: (k: string, v: string) => void data.set(k, v),
      removeItem: (k: string) => void data.delete(k),
    };
    const queue = new MessageQueue(store);
    const message = {
      id: "q1",
      createdAtMs: 1,
      sessionId: "s",
      scope: "chat" as const,
      text: "next",
      time: "10:00",
      attachments: [],
    };
    queue.add(message);
    queue.add({ ...message, id: "q2" });
    expect(new MessageQueue(store).list("s").map((item) => item.id)).toEqual(["q1", "q2"]);
    const first = queue.takeFirst("s")!;
    queue.putBack(first);
    expect(queue.list("s").map((item) => item.id)).toEqual(["q1", "q2"]);
    queue.remove("s", "q1");
    queue.remove("s", "q2");
    expect(data.has("tamsu.desktop.queuedDesktopMessages.v1")).toBe(false);
  });
});

describe("attaching paths", () => {
  it("pairs stills with a .mov first and stores the rest", async () => {
    const { attachPaths } = await import("../../src/composer/attachments");
    const calls: Array<[string, unknown]> = [];
    const invoke = async <T>(name: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push([name, args]);
      if (name === "desktop_chat_prepare_live_photos")
        return { livePhotos: [{ stillPath: "/p/a.heic", name: "a.heic" }], remainingPaths: ["/p/notes.txt"] } as T;
      return { path: "/store/notes.txt", name: "notes.txt", mimeType: "text/plain", sizeBytes: 4 } as T;
    };
    const added = await attachPaths(invoke, ["/p/a.heic", "/p/a.mov", "/p/notes.txt"]);
    expect(added.map((item) => [item.id, item.kind, item.formatLabel])).toEqual([
      ["/p/a.heic", "image", "LIVE"],
      ["notes.txt-/store/notes.txt", "file", "TXT"],
    ]);
    expect(calls.map(([name]) => name)).toEqual([
      "desktop_chat_prepare_live_photos",
      "desktop_chat_store_attachment_path",
    ]);
    expect(calls[1][1]).toEqual({ path: "/p/notes.txt", name: "notes.txt" });
  });
});
