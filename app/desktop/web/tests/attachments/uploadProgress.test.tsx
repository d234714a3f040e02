import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import { MessageAttachments } from "../../src/attachments/MessageAttachments";
import {
  FINAL_KEEP_MS,
  PROGRESS_EVENT,
  UploadProgressTable,
  type UploadResult,
} from "../../src/attachments/uploadProgress";
import { LivePhotoGroups } from "../../src/media/uploadPreparation";

// A back end whose uploads wait until the test settles them, with a clock and timers the test moves.
function harness() {
  const handlers = new Set<(payload: unknown) => void>();
  const calls: Array<[string, Record<string, unknown>]> = [];
  const pending: Array<{
    args: Record<string, unknown>;
    resolve: (r: UploadResult) => void;
    reject: (e: unknown) => void;
  }> = [];
  let now = 1_000;
  const timers: Array<{ at: number; run: () => void; live: boolean }> = [];
  let ids = 0;
  const groups = new LivePhotoGroups();
  const table = new UploadProgressTable({
    invoke: (<T,>(name: string, args: Record<string, unknown> = {}) => {
      calls.push([name, args]);
      if (name !== "desktop_cloud_attachment_upload") return Promise.resolve(null as T);
      return new Promise<T>((resolve, reject) =>
        pending.push({ args, resolve: resolve as (r: UploadResult) => void, reject }),
      );
    }) as never,
    listen: ((_event: string, handler: (payload: unknown) => void) => {
      expect(_event).toBe(PROGRESS_EVENT);
      handlers.add(handler);
      return () => handlers.delete(handler);
    }) as never,
    newId: () => `req-${++ids}`,
    now: () => now,
    setTimer: (run, ms) => {
      const timer = { at: now + ms, run, live: true };
      timers.push(timer);
      return timer;
    },
    clearTimer: (handle) => ((handle as { live: boolean }).live = false),
    groups,
  });
  const emit = (payload: Record<string, unknown>) => act(() => [...handlers].forEach((h) => h(payload)));
  const advance = (ms: number) => {
    now += ms;
    for (const t of timers) if (t.live && t.at <= now) (t.live = false), t.run();
  };
  return { table, calls, pending, emit, advance, handlers, groups };
}

const settle = () => act(async () => await Promise.resolve());

describe("the per-path upload table", () => {
  test("progress of the path's own request is kept; completion takes the larger total; the entry goes 5 minutes after", async () => {
    const h = harness();
    const done = h.table.upload("/a/p.png", "image/png", "acc");
    expect(h.table.get("/a/p.png")).toMatchObject({ phase: "preparing", uploadedBytes: 0, requestId: "req-1" });
    expect(h.pending[0].args).toEqual({
      requestId: "req-1",
      path: "/a/p.png",
      contentType: "image/png",
      expectedAccountId: "acc",
    });
    h.emit({ requestId: "other", phase: "uploading", uploadedBytes: 9, totalBytes: 10 });
    h.emit({ requestId: "req-1", phase: "bogus", uploadedBytes: 9, totalBytes: 10 });
    h.emit({ requestId: "req-1", phase: "uploading", uploadedBytes: 400, totalBytes: 1000 });
    expect(h.table.get("/a/p.png")).toMatchObject({ phase: "uploading", uploadedBytes: 400, totalBytes: 1000 });
    h.pending[0].resolve({ attachmentId: "att_1", sizeBytes: 1200 });
    await expect(done).resolves.toMatchObject({ attachmentId: "att_1" });
    expect(h.table.get("/a/p.png")).toMatchObject({ phase: "complete", uploadedBytes: 1200, totalBytes: 1200 });
    expect(h.handlers.size).toBe(0);
    h.advance(FINAL_KEEP_MS - 1);
    expect(h.table.get("/a/p.png")).not.toBeNull();
    h.advance(1);
    expect(h.table.get("/a/p.png")).toBeNull();
  });

  test("the same account, path and type share one upload, reused for 5 minutes after it finished", async () => {
    const h = harness();
    const first = h.table.upload("/a/p.png", "image/png", "acc");
    const joined = h.table.upload("/a/p.png", "image/png", "acc");
    const otherType = h.table.upload("/a/p.png", null, "acc");
    expect(joined).toBe(first);
    expect(h.pending).toHaveLength(2);
    h.pending[0].resolve({ attachmentId: "att_1", sizeBytes: 5 });
    await first;
    h.advance(FINAL_KEEP_MS - 1);
    expect(h.table.upload("/a/p.png", "image/png", "acc")).toBe(first);
    h.advance(1);
    void h.table.upload("/a/p.png", "image/png", "acc");
    expect(h.pending).toHaveLength(3);
    void otherType;
  });

  test("a failure reads the back end's sentence; a cancel stays cancelled through late events and the failure", async () => {
    const h = harness();
    const failing = h.table.upload("/a/f.bin", null, null);
    h.pending[0].reject("Unable to start attachment upload: 500");
    await expect(failing).rejects.toBe("Unable to start attachment upload: 500");
    expect(h.table.get("/a/f.bin")).toMatchObject({ phase: "failed", error: "Unable to start attachment upload: 500" });
    // A failed upload is not reused: the next call uploads again.
    void h.table.upload("/a/f.bin", null, null).catch(() => {});
    expect(h.pending).toHaveLength(2);

    const running = h.table.upload("/a/c.png", "image/png", null);
    h.emit({ requestId: "req-3", phase: "uploading", uploadedBytes: 10, totalBytes: 100 });
    h.table.setPhase("/a/c.png", "cancelled");
    h.emit({ requestId: "req-3", phase: "uploading", uploadedBytes: 20, totalBytes: 100 });
    expect(h.table.get("/a/c.png")?.phase).toBe("cancelled");
    h.pending[2].reject("Upload cancelled.");
    await expect(running).rejects.toBe("Upload cancelled.");
    expect(h.table.get("/a/c.png")).toMatchObject({ phase: "cancelled", error: null });
  });

  test("an upload the back end finishes after a cancel was pressed stays cancelled, so its message is not sent", async () => {
    const h = harness();
    const running = h.table.upload("/a/late.png", "image/png", null);
    h.emit({ requestId: "req-1", phase: "finishing", uploadedBytes: 100, totalBytes: 100 });
    h.table.setPhase("/a/late.png", "cancelled");
    h.pending[0].resolve({ attachmentId: "att_late", sizeBytes: 100 });
    await expect(running).rejects.toThrow("Upload cancelled.");
    expect(h.table.get("/a/late.png")).toMatchObject({ phase: "cancelled", error: null });
    // The cancelled upload is not reused by a retry of the message.
    void h.table.upload("/a/late.png", "image/png", null).catch(() => {});
    expect(h.pending).toHaveLength(2);
  });
});

describe("the delivery overlay over the table", () => {
  test("an image at 40 % shows the ring, its sizes and a cancel that stops the upload at once: 'Sending cancelled'", async () => {
    const h = harness();
    void h.table.upload("/store/shot.png", "image/png", "acc").catch(() => {});
    h.emit({ requestId: "req-1", phase: "uploading", uploadedBytes: 409600, totalBytes: 1024000 });
    render(
      <MessageAttachments
        attachments={[
          {
            kind: "image",
            name: "shot.png",
            mimeType: "image/png",
            localPath: "/store/shot.png",
            previewUrl: "data:image/png;base64,AAAA",
          },
        ]}
        own
        chip="sending"
        progress={h.table}
        uploads={h.table}
      />,
    );
    const status = screen.getByRole("status", { name: /Sending image/ });
    expect(status.getAttribute("aria-label")).toBe("Sending image, 40%, 400 KB / 1000 KB");
    expect(status.querySelector(".tamsu-ring")?.getAttribute("data-percent")).toBe("40");
    fireEvent.click(screen.getByRole("button", { name: "Cancel image upload" }));
    await settle();
    expect(h.calls.filter(([name]) => name === "desktop_cloud_attachment_cancel")).toEqual([
      ["desktop_cloud_attachment_cancel", { requestId: "req-1" }],
    ]);
    expect(screen.getByText("Sending cancelled")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Cancel image upload" })).toBeNull();
  });

  test("a file chip asks before cancelling: 'Keep uploading' leaves it running, 'Cancel upload' stops it", async () => {
    const h = harness();
    void h.table.upload("/store/report.pdf", "application/pdf", null).catch(() => {});
    h.emit({ requestId: "req-1", phase: "uploading", uploadedBytes: 50, totalBytes: 200 });
    render(
      <MessageAttachments
        attachments={[
          {
            kind: "file",
            name: "report.pdf",
            mimeType: "application/pdf",
            localPath: "/store/report.pdf",
            sizeBytes: 200,
          },
        ]}
        own
        chip="sending"
        progress={h.table}
        uploads={h.table}
      />,
    );
    expect(screen.getByText("Uploading 25%")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel upload of report.pdf" }));
    fireEvent.click(screen.getByRole("button", { name: "Keep uploading" }));
    await settle();
    expect(h.calls.some(([name]) => name === "desktop_cloud_attachment_cancel")).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Cancel upload of report.pdf" }));
    fireEvent.click(screen.getByRole("button", { name: "Cancel upload" }));
    await settle();
    expect(h.calls.filter(([name]) => name === "desktop_cloud_attachment_cancel")).toHaveLength(1);
    expect(h.table.get("/store/report.pdf")?.phase).toBe("cancelled");
  });
});
