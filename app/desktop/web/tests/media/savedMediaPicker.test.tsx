import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { EmojiPopover } from "../../src/composer/EmojiPopover";
import { writeLibrary, readLibrary, type SavedMediaItem } from "../../src/media/savedMedia";
import {
  addSavedMedia,
  prepareSavedMedia,
  SAVED_MEDIA_LIMIT,
  STICKER_SOURCE_LIMIT,
  type DecodedImage,
} from "../../src/media/savedMediaAdd";
import type { SavedMediaPorts } from "../../src/media/SavedMediaPanel";

const bytes = (n: number) => new Uint8Array(n);

/** A decoded picture whose re-encodings have the given sizes, one per ladder step. */
function decoded(width: number, height: number, sizes: number[] | null, seen: Array<[number, number]> = []) {
  return async (): Promise<DecodedImage> => ({
    width,
    height,
    encode: sizes
      ? async (side, quality) => {
          seen.push([side, quality]);
          const size = sizes[seen.length - 1];
          return size === undefined ? null : { bytes: bytes(size), mimeType: "image/webp", width: side, height: side };
        }
      : null,
    close: () => {},
  });
}

describe("adding a file to My Stickers or My GIFs", () => {
  it.each<
    [
      string,
      { name: string; mimeType: string | null; size: number },
      "sticker" | "gif",
      Parameters<typeof prepareSavedMedia>[2],
      string,
    ]
  >([
    [
      "a PDF as a sticker",
      { name: "a.pdf", mimeType: "application/pdf", size: 10 },
      "sticker",
      null,
      "Choose a PNG, JPEG, WebP, or GIF image for My Stickers.",
    ],
    [
      "a PNG as a GIF",
      { name: "a.png", mimeType: "image/png", size: 10 },
      "gif",
      null,
      "Choose a GIF file for My GIFs.",
    ],
    [
      "a GIF one byte over 2 MB",
      { name: "a.gif", mimeType: "image/gif", size: SAVED_MEDIA_LIMIT + 1 },
      "gif",
      null,
      "Choose an animated GIF smaller than 2 MB so its animation can be preserved.",
    ],
    [
      "a GIF sticker one byte over 2 MB",
      { name: "a.gif", mimeType: null, size: SAVED_MEDIA_LIMIT + 1 },
      "sticker",
      null,
      "Choose an animated GIF smaller than 2 MB so its animation can be preserved.",
    ],
    [
      "a still one byte over 32 MB",
      { name: "a.png", mimeType: "image/png", size: STICKER_SOURCE_LIMIT + 1 },
      "sticker",
      decoded(10, 10, []),
      "Choose a sticker image smaller than 32 MB.",
    ],
    [
      "an unreadable still",
      { name: "a.jpg", mimeType: "image/jpeg", size: 10 },
      "sticker",
      async () => Promise.reject(new Error("bad")),
      "This sticker image could not be read. Choose another file.",
    ],
    [
      "a large still where the page cannot draw",
      { name: "a.png", mimeType: "image/png", size: SAVED_MEDIA_LIMIT + 1 },
      "sticker",
      null,
      "This sticker is larger than 2 MB and could not be compressed on this device.",
    ],
    [
      "a large still without a drawing surface",
      { name: "a.png", mimeType: "image/png", size: 10 },
      "sticker",
      decoded(513, 20, null),
      "This sticker could not be compressed on this device.",
    ],
    [
      "a still that stays too big at every step",
      { name: "a.png", mimeType: "image/png", size: 10 },
      "sticker",
      decoded(2000, 1000, [3e6, 3e6, 3e6, 3e6, 3e6]),
      "This sticker could not be compressed below the 2 MB upload limit.",
    ],
  ])("refuses %s", async (_name, file, kind, decode, message) => {
    await expect(
      prepareSavedMedia({ name: file.name, mimeType: file.mimeType, bytes: bytes(file.size) }, kind, decode),
    ).rejects.toThrow(message);
  });

  it("keeps a GIF of exactly 2 MB and a small still as they are", async () => {
    expect(
      await prepareSavedMedia({ name: "a.gif", mimeType: "image/gif", bytes: bytes(SAVED_MEDIA_LIMIT) }, "gif", null),
    ).toMatchObject({ name: "a.gif", mimeType: "image/gif" });
    const kept = await prepareSavedMedia(
      { name: "s.webp", mimeType: null, bytes: bytes(SAVED_MEDIA_LIMIT) },
      "sticker",
      decoded(512, 300, []),
    );
    expect(kept).toMatchObject({ name: "s.webp", mimeType: "image/webp", width: 512, height: 300 });
    expect(kept.bytes.length).toBe(SAVED_MEDIA_LIMIT);
  });

  it("re-encodes a large still down the WebP ladder until it fits", async () => {
    const seen: Array<[number, number]> = [];
    const out = await prepareSavedMedia(
      { name: "photo.jpg", mimeType: "image/jpeg", bytes: bytes(5e6) },
      "sticker",
      decoded(4000, 3000, [3e6, SAVED_MEDIA_LIMIT + 1, SAVED_MEDIA_LIMIT], seen),
    );
    expect(seen).toEqual([
      [512, 0.82],
      [448, 0.74],
      [384, 0.66],
    ]);
    expect(out).toMatchObject({ name: "photo.webp", mimeType: "image/webp", width: 384 });
  });

  it("stores the file and puts it first in the account's list", async () => {
    const map = new Map<string, string>();
    const storage = {
      getItem: (k: string) => map.get(k) ?? null,
      setItem: (k: string, v: string) => void map.set(k, v),
    };
    const item = await addSavedMedia({ name: "wave.gif", mimeType: "image/gif", bytes: bytes(4) }, "gif", "acct_1", {
      decode: null,
      storeFile: async (name) => `/store/${name}`,
      storage,
      now: () => 7,
    });
    expect(item).toMatchObject({
      id: "gif:/store/wave.gif",
      kind: "gif",
      path: "/store/wave.gif",
      sizeBytes: 4,
      createdAtMs: 7,
      cloudItemId: null,
    });
    expect(readLibrary(storage, "acct_1").map((i) => i.id)).toEqual(["gif:/store/wave.gif"]);
  });
});

const saved = (name: string, kind: "sticker" | "gif", createdAtMs: number): SavedMediaItem => ({
  id: `${kind}:/m/${name}`,
  kind,
  name,
  path: `/m/${name}`,
  mimeType: kind === "gif" ? "image/gif" : "image/png",
  sizeBytes: 3,
  createdAtMs,
  width: 8,
  height: 8,
  cloudItemId: null,
  attachmentId: null,
});

function ports(over: Partial<SavedMediaPorts> = {}) {
  const map = new Map<string, string>();
  const storage = { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v) };
  writeLibrary(storage, "acct_1", [
    saved("cat.png", "sticker", 3),
    saved("dog.png", "sticker", 2),
    saved("dance.gif", "gif", 1),
  ]);
  const value: SavedMediaPorts = {
    accountId: "acct_1",
    storage,
    readFile: async () => Promise.reject(new Error("no file in this page")),
    add: vi.fn(async () => saved("new.png", "sticker", 9)),
    remove: vi.fn(async (item: SavedMediaItem) =>
      writeLibrary(
        storage,
        "acct_1",
        readLibrary(storage, "acct_1").filter((i) => i.id !== item.id),
      ),
    ),
    sync: vi.fn(),
    send: vi.fn(async () => undefined),
    ...over,
  };
  return value;
}

describe("the Stickers and GIFs tabs of the composer's picker", () => {
  it("list each kind, filter by name, send a choice at once and close", async () => {
    const p = ports();
    const closed = vi.fn();
    render(<EmojiPopover savedMedia={p} onSelect={() => {}} onClose={closed} />);
    fireEvent.click(screen.getByRole("tab", { name: "Stickers" }));
    expect(p.sync).toHaveBeenCalledTimes(1);
    expect(screen.getAllByRole("button", { name: /^Send / }).map((b) => b.getAttribute("aria-label"))).toEqual([
      "Send cat.png. Right-click to manage.",
      "Send dog.png. Right-click to manage.",
    ]);
    fireEvent.change(screen.getByRole("searchbox", { name: "Search stickers" }), { target: { value: "DO" } });
    expect(screen.getAllByRole("button", { name: /^Send / })).toHaveLength(1);
    fireEvent.change(screen.getByRole("searchbox", { name: "Search stickers" }), { target: { value: "zebra" } });
    expect(screen.getByText("No saved stickers match your search.")).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: "GIFs" }));
    expect(p.sync).toHaveBeenCalledTimes(2);
    fireEvent.click(screen.getByRole("button", { name: "Send dance.gif. Right-click to manage." }));
    await waitFor(() => expect(closed).toHaveBeenCalled());
    expect(p.send).toHaveBeenCalledWith(expect.objectContaining({ name: "dance.gif", kind: "gif" }));
  });

  it("say when a send fails and stay open", async () => {
    const closed = vi.fn();
    render(
      <EmojiPopover
        savedMedia={ports({ send: async () => Promise.reject(new Error("x")) })}
        onSelect={() => {}}
        onClose={closed}
      />,
    );
    fireEvent.click(screen.getByRole("tab", { name: "Stickers" }));
    fireEvent.click(screen.getByRole("button", { name: "Send cat.png. Right-click to manage." }));
    await screen.findByText("Unable to send that media.");
    expect(closed).not.toHaveBeenCalled();
  });

  it("open Manage saved media by right click or Shift+F10; Escape closes that menu before the picker; Delete removes", async () => {
    const p = ports({
      remove: vi.fn(async () => Promise.reject(new Error("Sign in again before deleting this saved media."))),
    });
    const closed = vi.fn();
    render(<EmojiPopover savedMedia={p} onSelect={() => {}} onClose={closed} />);
    fireEvent.click(screen.getByRole("tab", { name: "Stickers" }));
    fireEvent.contextMenu(screen.getByRole("button", { name: "Send cat.png. Right-click to manage." }));
    const menu = screen.getByRole("menu", { name: "Manage saved media" });
    await act(async () => {
      fireEvent.keyDown(menu, { key: "Escape" });
    });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(closed).not.toHaveBeenCalled();
    fireEvent.keyDown(screen.getByRole("button", { name: "Send dog.png. Right-click to manage." }), {
      key: "F10",
      shiftKey: true,
    });
    fireEvent.click(screen.getByRole("menuitem", { name: "Delete" }));
    await screen.findByText("Sign in again before deleting this saved media.");
    expect(p.remove).toHaveBeenCalledWith(expect.objectContaining({ name: "dog.png" }));
    expect(screen.getAllByRole("button", { name: /^Send / })).toHaveLength(2);
    await act(async () => {
      fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    });
    expect(closed).toHaveBeenCalled();
  });

  it("add a chosen file and sync, or show why it was refused", async () => {
    const p = ports({ add: vi.fn(async () => Promise.reject(new Error("Choose a GIF file for My GIFs."))) });
    render(<EmojiPopover savedMedia={p} onSelect={() => {}} onClose={() => {}} />);
    fireEvent.click(screen.getByRole("tab", { name: "GIFs" }));
    const file = new File([new Uint8Array(3)], "a.png", { type: "image/png" });
    fireEvent.change(screen.getByLabelText("Choose a file for My GIFs"), { target: { files: [file] } });
    await screen.findByText("Choose a GIF file for My GIFs.");
    expect(p.add).toHaveBeenCalledWith(file, "gif");
    expect(p.sync).toHaveBeenCalledTimes(1);
  });
});
