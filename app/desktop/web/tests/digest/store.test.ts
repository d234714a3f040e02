import { describe, expect, it, vi } from "vitest";
import { CloudAuthError } from "../../src/cloud/request";
import { cloudSessionStore } from "../../src/cloud/sessionStore";
import { Signal } from "../../src/shared/store";
import { DigestStore, DigestStores, type DigestClientPort } from "../../src/digest/store";
import type { CloudCalendarEvent, DigestDocument } from "../../src/digest/types";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

const event = (id: string, revision = 1): CloudCalendarEvent => ({
  id,
  title: id,
  startAt: "2026-06-12T09:00:00Z",
  endAt: null,
  allDay: false,
  description: "",
  sourceIds: [],
  revision,
  reminderAt: null,
});

const digest = (over: Partial<DigestDocument> = {}): DigestDocument => ({
  accountId: "a",
  status: "ready",
  snapshot: {
    claims: [],
    suggestions: [],
    calendarCandidates: [{ id: "p", title: "Cancel x", text: "", sourceIds: [], existingEventId: "e1" }],
  },
  feedback: [],
  ...over,
});

function client(over: Partial<DigestClientPort> = {}) {
  const calls: string[] = [];
  let events = [event("e1"), event("e2")];
  const port: DigestClientPort & { calls: string[]; setEvents(e: CloudCalendarEvent[]): void } = {
    calls,
    setEvents: (e) => (events = e),
    read: async () => (calls.push("read"), digest()),
    calendar: async () => (calls.push("calendar"), events),
    feedback: async (id, dismissed) => void calls.push(`feedback ${id} ${dismissed}`),
    removeEvent: async (id, revision) => void calls.push(`remove ${id} ${revision}`),
    removeSeries: async (id) => void calls.push(`series ${id}`),
    ...over,
  };
  return port;
}

describe("DigestStore refresh", () => {
  it("reports a changed calendar, but not the first reply, and spaces unforced refreshes by 5 s", async () => {
    let now = 0;
    const port = client();
    const serverChanged = new Signal<[string]>();
    const store = new DigestStore("a", port, () => now, serverChanged);
    const changed = vi.fn();
    const stop = serverChanged.subscribe(changed);
    await store.refresh();
    expect(store.getSnapshot()).toMatchObject({ calendarLoaded: true, events: [{ id: "e1" }, { id: "e2" }] });
    now = 4999;
    await store.refresh();
    expect(port.calls.filter((c) => c === "calendar")).toHaveLength(1);
    now = 5000;
    port.setEvents([event("e1", 2), event("e2")]);
    await store.refresh();
    expect(changed).toHaveBeenCalledTimes(1);
    expect(changed.mock.calls[0]).toEqual(["a"]);
    await store.refresh(true);
    expect(changed).toHaveBeenCalledTimes(1);
    stop();
  });

  it("shares a running refresh and queues one forced refresh behind it", async () => {
    const gate = deferred<DigestDocument>();
    let reads = 0;
    const port = client({ read: () => (++reads === 1 ? gate.promise : Promise.resolve(digest())) });
    const store = new DigestStore("a", port);
    const first = store.refresh();
    expect(store.refresh()).toBe(first);
    const forced = store.refresh(true);
    expect(store.refresh(true)).toBe(forced);
    gate.resolve(digest());
    await first;
    await forced;
    expect(reads).toBe(2);
  });

  it("keeps shown data on a failure and clears everything for good on 401", async () => {
    let fail: CloudAuthError | null = null;
    const port = client({
      read: async () => {
        if (fail) throw fail;
        return digest();
      },
    });
    const store = new DigestStore("a", port);
    await store.refresh(true);
    fail = new CloudAuthError("down", "server_error", 503);
    await expect(store.refresh(true)).rejects.toThrow("down");
    expect(store.getSnapshot()).toMatchObject({
      digestError: "Could not refresh your digest. Retrying…",
      digest: { accountId: "a" },
    });
    fail = new CloudAuthError("no", "invalid_session", 401);
    await expect(store.refresh(true)).rejects.toThrow("no");
    expect(store.getSnapshot()).toMatchObject({
      digest: null,
      events: [],
      digestError: "Sign in again to open your digest.",
    });
    expect(await store.refresh(true)).toBeNull();
    await expect(store.setFeedback("x", true)).rejects.toThrow("Sign in again to save this change.");
  });
});

describe("DigestStore mutations", () => {
  it("shows a change at once and drops a reply that was started before it settled", async () => {
    const slowCalendar = deferred<unknown>();
    const remove = deferred<void>();
    let calendars = 0;
    let serverEvents = [event("e1"), event("e2")];
    const port = client({
      calendar: () => (++calendars === 2 ? slowCalendar.promise : Promise.resolve(serverEvents)),
      removeEvent: () => remove.promise,
    });
    const store = new DigestStore("a", port);
    await store.refresh(true);
    const stale = store.refresh(true);
    const removal = store.removeEvents([event("e1")]);
    expect(store.getSnapshot().events.map((e) => e.id)).toEqual(["e2"]);
    expect(store.getSnapshot().digest?.snapshot?.calendarCandidates).toEqual([]);
    expect(store.getSnapshot().pendingMutationKeys).toEqual(["event:e1"]);
    slowCalendar.resolve([event("e1"), event("e2")]);
    await stale;
    expect(store.getSnapshot().events.map((e) => e.id)).toEqual(["e2"]);
    serverEvents = [event("e2")];
    remove.resolve();
    await removal;
    expect(store.getSnapshot()).toMatchObject({ pendingMutationKeys: [], mutationError: null });
    await vi.waitFor(() => expect(calendars).toBe(3));
    expect(store.getSnapshot().events.map((e) => e.id)).toEqual(["e2"]);
  });

  it("returns the same promise for the same keys and refuses overlapping sets", async () => {
    const save = deferred<void>();
    const store = new DigestStore(
      "a",
      client({ feedback: () => save.promise, removeSeries: () => new Promise(() => {}) }),
    );
    await store.refresh(true);
    const first = store.setFeedback("c1", true);
    expect(store.setFeedback("c1", true)).toBe(first);
    void store.removeEvents([event("e1"), event("e2")], "s");
    await expect(store.removeEvents([event("e2")])).rejects.toThrow(
      "Another change to these events is saving. Review the series again after it finishes.",
    );
    expect(store.getSnapshot().mutationError).toBe(
      "Another change to these events is saving. Review the series again after it finishes.",
    );
    save.resolve();
    await first;
  });

  it.each([
    [409, "This event changed. Review its current details before cancelling again.", false],
    [500, "Could not confirm the cancellation. The event was restored. Try again.", true],
  ])("takes a failed cancellation back (status %i)", async (status, text, canRetry) => {
    let attempts = 0;
    const store = new DigestStore(
      "a",
      client({
        removeEvent: async () => {
          attempts++;
          if (attempts === 1) throw new CloudAuthError("", "unknown", status);
        },
      }),
    );
    await store.refresh(true);
    await expect(store.removeEvents([event("e1")])).rejects.toBeTruthy();
    expect(store.getSnapshot()).toMatchObject({ mutationError: text, canRetryMutation: canRetry });
    expect(store.getSnapshot().events.map((e) => e.id)).toEqual(["e1", "e2"]);
    await store.retryMutation();
    expect(attempts).toBe(canRetry ? 2 : 1);
  });

  it("refuses to cancel nothing", async () => {
    await expect(new DigestStore("a", client()).removeEvents([])).rejects.toThrow("Choose an event to cancel.");
  });
});

describe("DigestStores", () => {
  it("keeps four stores and disposes the least recently used, and all of them on sign-out", () => {
    const make = () => client();
    const stores = new DigestStores();
    const digestStoreFor = (accountId: string, makeClient: () => DigestClientPort) => stores.for(accountId, makeClient);
    const a = digestStoreFor("acct-1", make);
    const rest = ["acct-2", "acct-3", "acct-4"].map((id) => digestStoreFor(id, make));
    expect(digestStoreFor("acct-1", make)).toBe(a);
    const dispose = vi.spyOn(rest[0], "dispose");
    digestStoreFor("acct-5", make);
    expect(dispose).toHaveBeenCalled();
    expect(digestStoreFor("acct-1", make)).toBe(a);
    const disposeA = vi.spyOn(a, "dispose");
    cloudSessionStore.signedOut.notify();
    expect(disposeA).toHaveBeenCalled();
    expect(digestStoreFor("acct-1", make)).not.toBe(a);
  });
});
