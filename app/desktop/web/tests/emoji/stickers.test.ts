import { expect, test } from "vitest";
import catalogue from "virtual:tamsu-stickers";
import { EmojiIndex } from "../../src/emoji/picker";
import { STICKERS } from "../../src/emoji/stickerSet";

test("the build's sticker set fills the Blob Emoji collection, each entry a token-safe id with its image's digest", () => {
  expect(catalogue).toMatchObject({
    schema: 2,
    license: "Apache-2.0",
    source: expect.stringMatching(/^emoji-datasource-google@/),
  });
  expect(STICKERS.length).toBeGreaterThan(100);
  for (const s of STICKERS) {
    expect(s.id).toMatch(/^[A-Za-z0-9_-]+$/);
    expect(s.sha256).toMatch(/^[0-9a-f]{64}$/);
    expect(s.sizeBytes).toBeGreaterThan(0);
  }
  const index = new EmojiIndex({ emoji: [], stickers: STICKERS });
  expect(index.blob.slice(0, 3).map((i) => [i.text, i.reaction])).toEqual([
    [":blob:grinning:", "blob:grinning"],
    [":blob:smiley:", "blob:smiley"],
    [":blob:smile:", "blob:smile"],
  ]);
  expect((index.lookupText(":blob:grinning:")?.entry as { file?: string } | undefined)?.file).toBe("1f600.png");
  expect(index.lookupText(":blob:no_such_sticker:")).toBeNull();
});
