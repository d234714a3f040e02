import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { render, screen, waitFor } from "@testing-library/react";
import { StickerImage } from "../../src/emoji/stickers";
import { STICKERS } from "../../src/emoji/stickerSet";
import { installFakeDesktop, type FakeDesktop } from "../support/fakeDesktop";

const origin = vi.hoisted(() => ({ value: "https://cloud.test" }));
vi.mock("../../src/cloud/origin", async (original) => ({
  ...(await original<typeof import("../../src/cloud/origin")>()),
  cloudApiOrigin: () => origin.value,
}));

let fake: FakeDesktop;
beforeEach(() => {
  fake = installFakeDesktop();
});
afterEach(() => fake.uninstall());

const [grinning, smiley, smile] = STICKERS;
const bundled = (s: (typeof STICKERS)[number]) => `/assets/blob-emoji/${s.sha256}/${s.file}`;
const fetched = () =>
  fake.calls.filter(([name]) => name === "desktop_fetch_blob_emoji_data_url").map(([, args]) => args);

it("a sticker comes from the https cloud through the back end with its digest, else from this bundle", async () => {
  const DATA = "data:image/png;base64,iVBORw0KGgo=";
  fake.answer.set("desktop_fetch_blob_emoji_data_url", (args) =>
    args?.expectedSha256 === grinning.sha256 ? DATA : Promise.reject("digest mismatch"),
  );
  render(
    <>
      <StickerImage sticker={grinning} size={48} />
      <StickerImage sticker={smiley} />
    </>,
  );
  const name = (s: (typeof STICKERS)[number]) => s.id.replace(/_/g, " ");
  await waitFor(() => expect(screen.getByRole("img", { name: name(grinning) }).getAttribute("src")).toBe(DATA));
  // A copy the back end refuses (its digest is not the entry's) is drawn from the bundle.
  await waitFor(() =>
    expect(screen.getByRole("img", { name: name(smiley) }).getAttribute("src")).toBe(bundled(smiley)),
  );
  expect(fetched()).toEqual([
    { url: `https://cloud.test${bundled(grinning)}`, expectedSha256: grinning.sha256 },
    { url: `https://cloud.test${bundled(smiley)}`, expectedSha256: smiley.sha256 },
  ]);

  // A cloud on plain http is never asked: the bundle's copy is drawn at once.
  origin.value = "http://127.0.0.1:9";
  render(<StickerImage sticker={smile} />);
  expect(screen.getByRole("img", { name: name(smile) }).getAttribute("src")).toBe(bundled(smile));
  expect(fetched()).toHaveLength(2);
});
