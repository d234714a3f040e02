import { expect, test } from "vitest";
import { mediaTargetOf } from "../../src/attachments/MediaMenuSection";
import type { TranscriptRow } from "../../src/transcript/types";

const PNG = "data:image/png;base64,AAAA";
const image = (name: string, extra = {}) => ({
  kind: "image" as const,
  name,
  mimeType: "image/png",
  previewUrl: PNG,
  ...extra,
});
const row = (attachments: TranscriptRow["attachments"]): TranscriptRow => ({
  id: "m1",
  role: "user",
  sender: "Me",
  text: "",
  time: "9:00",
  attachments,
});

test.each([
  ["a row without images has no media section", row([{ kind: "file", name: "a.pdf" }]), null],
  ["a sticker message has none", row([image("s.png", { subtype: "sticker" })]), null],
  [
    "a row of images acts on its first image until one is right-clicked",
    row([image("a.png"), image("b.png")]),
    "a.png",
  ],
])("%s", (_case, r, name) => {
  expect(mediaTargetOf(r, null)?.image.name ?? null).toBe(name);
});
