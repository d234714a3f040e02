import { afterEach, describe, expect, it, vi } from "vitest";
import {
  canonicalSessionMessages,
  classifyLegacyTitleNotices,
  commandArguments,
  desktopCommand,
  streamAttachment,
} from "../../src/bridge/commands";

type Invoke = (name: string, args?: unknown) => Promise<unknown>;
function installBridge(invoke: Invoke) {
  Object.defineProperty(window, "__TAMSU__", { value: { invoke, listen: async () => () => {} }, configurable: true });
}
afterEach(() => {
  delete (window as { __TAMSU__?: unknown }).__TAMSU__;
});

describe("outside the desktop web view", () => {
  it.each([
    ["desktop_chat_state", null],
    ["desktop_chat_sync_apply", null],
    ["desktop_chat_sync_outbox_due", []],
    ["desktop_canonical_delete_cloud_message", []],
    ["desktop_chat_sync_outbox_enqueue", undefined],
    ["desktop_skill_community_providers", ["clawhub"]],
    ["desktop_digest_reminders", "unavailable"],
    ["cloud_account_storage_activate", { accountId: "acct_1", storageRoot: "", requiresReload: false }],
  ] as const)("%s answers %j", async (name, value) => {
    const changed = vi.fn();
    window.addEventListener("tamsu.chat-sync.local-state-changed", changed);
    await expect(desktopCommand(name, { accountId: "acct_1", request: { bootstrap: true } })).resolves.toEqual(value);
    window.removeEventListener("tamsu.chat-sync.local-state-changed", changed);
    expect(changed).not.toHaveBeenCalled();
  });

  it("fails where no fallback is given", async () => {
    await expect(desktopCommand("desktop_digest_calendars")).rejects.toThrow(
      "Device calendar access is available in the desktop app. You can import ICS here.",
    );
    await expect(desktopCommand("desktop_chat_cancel_turn", { turnId: "t" })).rejects.toThrow(
      /only available in the desktop app/,
    );
  });
});

describe("inside the desktop web view", () => {
  it("sends the keys in order with null for what is not given, and no object for commands without arguments", async () => {
    const calls: Array<[string, unknown]> = [];
    installBridge(async (name, args) => {
      calls.push([name, args]);
      return { changedConversationHeads: [] };
    });
    await desktopCommand("desktop_chat_start_message", { sessionId: "s", text: "hi", attachmentPaths: [] });
    await desktopCommand("desktop_chat_active_turns");
    expect(calls[0][0]).toBe("desktop_chat_start_message");
    expect(Object.entries(calls[0][1] as object)).toEqual([
      ["sessionId", "s"],
      ["text", "hi"],
      ["attachmentPaths", []],
      ["route", null],
      ["contextMessages", null],
      ["visibleTaskRecords", null],
      ["scheduledTaskSessionId", null],
      ["requestMessageId", null],
      ["executionLeaseDeadlineMs", null],
    ]);
    expect(calls[1]).toEqual(["desktop_chat_active_turns", undefined]);
    expect(commandArguments("desktop_canonical_delete_cloud_message", { cloudMessageId: "m" })).toEqual({
      cloudMessageId: "m",
    });
  });

  it("raises the local-state event only for applies that changed something", async () => {
    installBridge(async () => ({ changedConversationHeads: [] }));
    const changed = vi.fn();
    window.addEventListener("tamsu.chat-sync.local-state-changed", changed);
    await desktopCommand("desktop_chat_sync_apply", { request: { accountId: "a", bootstrap: false, messages: [] } });
    expect(changed).not.toHaveBeenCalled();
    await desktopCommand("desktop_chat_sync_apply", { request: { accountId: "a", bootstrap: false, messages: [{}] } });
    expect(changed).toHaveBeenCalledTimes(1);
    window.removeEventListener("tamsu.chat-sync.local-state-changed", changed);
  });

  it("pages canonical messages by timeline when asked", async () => {
    const calls: unknown[] = [];
    installBridge(async (_name, args) => {
      calls.push(args);
      return { messages: [] };
    });
    await expect(canonicalSessionMessages("s", { timeline: true, before: { id: "m" } })).resolves.toEqual({
      messages: [],
      timelineOrder: true,
    });
    expect(calls[0]).toEqual({
      sessionId: "s",
      beforeSequenceNum: null,
      limit: 100,
      timelineOrder: true,
      beforeTimeline: { id: "m" },
    });
  });

  it("classifies 1001 title notices in slices of 500, 500 and 1, each answer as it comes, and none for no notices", async () => {
    const sizes: number[] = [];
    const invoke = async (_name: string, args: Record<string, unknown>) => (
      sizes.push((args.requests as unknown[]).length), sizes.length
    );
    const answers: unknown[] = [];
    for await (const answer of classifyLegacyTitleNotices(
      Array.from({ length: 1001 }, (_, i) => ({ cloudMessageId: `m${i}` })),
      invoke,
    ))
      answers.push(answer);
    expect([sizes, answers]).toEqual([
      [500, 500, 1],
      [1, 2, 3],
    ]);
    for await (const answer of classifyLegacyTitleNotices([], invoke)) answers.push(answer);
    expect(sizes).toHaveLength(3);
  });

  it("streams a 3 MiB file in three slices in order and cancels after a failed slice", async () => {
    const appended: number[] = [];
    let fail = false;
    const cancelled: unknown[] = [];
    installBridge(async (name, args) => {
      const a = args as { data?: number[]; streamId?: string };
      if (name === "desktop_chat_attachment_stream_start") return "st1";
      if (name === "desktop_chat_attachment_stream_append") {
        if (fail && appended.length === 1) throw "Attachment stream was not found.";
        appended.push(a.data!.length);
        return null;
      }
      if (name === "desktop_chat_attachment_stream_cancel") cancelled.push(a.streamId);
      return { path: "/x" };
    });
    const bytes = new Uint8Array(3 * 1048576);
    await expect(streamAttachment("a.bin", bytes)).resolves.toEqual({ path: "/x" });
    expect(appended).toEqual([1048576, 1048576, 1048576]);
    appended.length = 0;
    fail = true;
    await expect(streamAttachment("a.bin", bytes)).rejects.toThrow("Attachment stream was not found.");
    expect(cancelled).toEqual(["st1"]);
  });

  it("sends the library write's keys in their order", () => {
    expect(
      Object.keys(commandArguments("desktop_skill_library_write_file", { content: "x", skillId: "skill:a" })!),
    ).toEqual(["skillId", "path", "content"]);
  });
});

import { transcribeVoice, transcriptionLocales } from "../../src/bridge/commands";
import { ProfileAdoption } from "../../src/cloud/presence";

describe("voice transcription", () => {
  it("tries the asked locale, then the fallbacks, without repeats and at most 8", () => {
    expect(transcriptionLocales(" de-DE ", [])).toEqual(["de-DE", "zh-CN", "zh-TW", "zh-HK", "en-US"]);
    expect(transcriptionLocales(null, ["en-US", " ", "fr", "es", "it", "pt", "nl"])).toEqual([
      "en-US",
      "fr",
      "es",
      "it",
      "pt",
      "nl",
      "zh-CN",
      "zh-TW",
    ]);
  });

  it("stops at a missing permission and treats a blank result as no speech", async () => {
    const asked: string[] = [];
    installBridge(async (_n, args) => {
      const locale = (args as { locale: string }).locale;
      asked.push(locale);
      if (locale === "de-DE") return "   ";
      if (locale === "zh-CN") throw "Allow Tamsu to use speech recognition";
      return "hallo";
    });
    await expect(transcribeVoice("/v.m4a", "de-DE")).rejects.toThrow("Allow Tamsu");
    expect(asked).toEqual(["de-DE", "zh-CN"]);
  });
});

describe("profile adoption", () => {
  it("adopts once per signature and opens it again after a failure", async () => {
    let calls = 0;
    let fail = true;
    const adoption = new ProfileAdoption(async () => {
      calls += 1;
      if (fail) throw new Error("busy");
      return { delta: true };
    });
    const account = { accountId: "acct_1", displayName: "Ada" };
    await expect(adoption.request(account)).rejects.toThrow("busy");
    fail = false;
    const a = adoption.request(account);
    const b = adoption.request(account);
    expect(a).toBe(b);
    await expect(a).resolves.toEqual({ delta: true });
    expect(adoption.request(account)).toBeNull();
    expect(calls).toBe(2);
  });

  it("runs one adoption at a time and drops what an older account's adoption returns", async () => {
    const started: string[] = [];
    const finish: Array<() => void> = [];
    const adoption = new ProfileAdoption((request) => {
      started.push(String(request.displayName));
      return new Promise((resolve) => finish.push(() => resolve({ name: request.displayName })));
    });
    const first = adoption.request({ accountId: "acct_1", displayName: "Ada" });
    const second = adoption.request({ accountId: "acct_1", displayName: "Ada L." });
    await Promise.resolve();
    expect(started).toEqual(["Ada"]);
    adoption.accountChanged();
    finish[0]();
    await expect(first).resolves.toBeNull();
    await new Promise((r) => setTimeout(r, 0));
    expect(started).toEqual(["Ada", "Ada L."]);
    finish[1]();
    await expect(second).resolves.toBeNull();
    // The signature of the discarded result is not counted as adopted.
    expect(adoption.request({ accountId: "acct_1", displayName: "Ada" })).not.toBeNull();
  });
});
