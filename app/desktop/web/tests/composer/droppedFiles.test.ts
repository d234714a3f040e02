import { describe, expect, test } from "vitest";
import { localPathsOf, storeIncomingFiles, type IncomingFile } from "../../src/composer/droppedFiles";

const file = (name: string, type: string, size: number): IncomingFile => ({
  name,
  type,
  size,
  arrayBuffer: async () => new Uint8Array(size).buffer,
});

function backEnd(failOn?: (name: string, calls: number) => boolean) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const invoke = async <T>(name: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push([name, args]);
    if (failOn?.(name, calls.filter(([n]) => n === name).length)) throw "Attachment is too large.";
    if (name === "desktop_chat_attachment_stream_start") return "stream-1" as T;
    const stored = String(args.name ?? "big.bin");
    return {
      path: `/store/${stored}`,
      name: stored,
      sizeBytes: Array.isArray(args.data) ? args.data.length : undefined,
    } as T;
  };
  return { calls, invoke };
}

const deps = (invoke: ReturnType<typeof backEnd>["invoke"]) => ({
  invoke,
  now: () => new Date(2026, 11, 17, 9, 5, 7),
  makePreview: async (bytes: Uint8Array) => `data:image/png;base64,${bytes.length}`,
  imageSize: async () => ({ width: 640, height: 480 }),
});

describe("files pasted or dropped on the composer", () => {
  test("a generic pasted image is stored under a dated screenshot name with a preview and its size; a file keeps its name", async () => {
    const b = backEnd();
    const out = await storeIncomingFiles(
      [file("image.png", "image/png", 10), file("notes.txt", "text/plain", 4)],
      deps(b.invoke),
    );
    expect(b.calls.map(([name, args]) => [name, args.name])).toEqual([
      ["desktop_chat_store_attachment", "Screenshot 2026-12-17 09.05.07.png"],
      ["desktop_chat_store_attachment", "notes.txt"],
    ]);
    expect(out[0]).toMatchObject({
      kind: "image",
      path: "/store/Screenshot 2026-12-17 09.05.07.png",
      formatLabel: "PNG",
      previewUrl: "data:image/png;base64,10",
      widthPixels: 640,
      heightPixels: 480,
    });
    expect(out[1]).toMatchObject({ kind: "file", name: "notes.txt", formatLabel: "TXT", sizeBytes: 4 });
    expect(out[1].previewUrl).toBeUndefined();
  });

  test.each([
    [
      "an image over 64 MiB",
      file("big.png", "image/png", 64 * 1024 * 1024 + 1),
      "Use Files and folders to attach images larger than 64 MiB.",
    ],
    [
      "a file over 2 GiB",
      file("disk.img", "application/octet-stream", 2147483649),
      "Attachments must be 2 GiB or smaller.",
    ],
  ])("%s is refused before anything is read; the files before it stay attached", async (_case, refused, sentence) => {
    const b = backEnd();
    const failure = await storeIncomingFiles(
      [file("a.txt", "text/plain", 1), refused, file("c.txt", "text/plain", 1)],
      deps(b.invoke),
    ).catch((e) => e);
    expect(failure.message).toBe(sentence);
    expect(failure.stored.map((a: { name: string }) => a.name)).toEqual(["a.txt"]);
    expect(b.calls).toHaveLength(1);
  });

  test("a file over the one-message size goes in slices, and a failed slice cancels the stream with the back end's sentence", async () => {
    const size = 9 * 1024 + 5;
    const sliced = (invoke: ReturnType<typeof backEnd>["invoke"]) => ({
      ...deps(invoke),
      oneMessageBytes: 8 * 1024,
      sliceBytes: 1024,
    });
    const ok = backEnd();
    await storeIncomingFiles([file("video.mov", "video/quicktime", size)], sliced(ok.invoke));
    expect(ok.calls.filter(([name]) => name === "desktop_chat_attachment_stream_append")).toHaveLength(10);
    expect(ok.calls.at(-1)?.[0]).toBe("desktop_chat_attachment_stream_finish");

    const failing = backEnd((name, n) => name === "desktop_chat_attachment_stream_append" && n === 2);
    const failure = await storeIncomingFiles(
      [file("video.mov", "video/quicktime", size)],
      sliced(failing.invoke),
    ).catch((e) => e);
    expect(failure.message).toBe("Attachment is too large.");
    expect(failing.calls.map(([name]) => name).slice(-2)).toEqual([
      "desktop_chat_attachment_stream_append",
      "desktop_chat_attachment_stream_cancel",
    ]);
  });

  test.each([
    ["file:///home/me/a.txt\r\nfile:///home/me/My%20Notes.md", ["/home/me/a.txt", "/home/me/My Notes.md"]],
    ["# comment\nfile://localhost/tmp/x", ["/tmp/x"]],
    ["file://other-host/tmp/x", []],
    ["/help", []],
    ["see file:///tmp/x", []],
    ["file:///tmp/x\nhello", []],
  ])("pasted %j names the paths %j", (text, paths) => {
    expect(localPathsOf(text)).toEqual(paths);
  });
});
