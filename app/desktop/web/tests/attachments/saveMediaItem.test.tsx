import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { expect, test, vi } from "vitest";
import { MediaMenuSection, SaveMediaItem } from "../../src/attachments/MediaMenuSection";

test("a sticker message's menu offers only saving it to My Stickers; a photo's offers Review and Add to", () => {
  const { unmount } = render(
    <MediaMenuSection
      row={{
        role: "person",
        sender: "Ana",
        text: "",
        time: "",
        attachments: [{ kind: "image", name: "cat.webp", mimeType: "image/webp", subtype: "sticker" }],
      }}
      close={() => {}}
    />,
  );
  expect(screen.getAllByRole("menuitem").map((b) => b.textContent)).toEqual(["Save to My Stickers"]);
  unmount();
  render(
    <MediaMenuSection
      row={{
        role: "person",
        sender: "Ana",
        text: "",
        time: "",
        attachments: [{ kind: "image", name: "p.jpg", mimeType: "image/jpeg", attachmentId: "att_p" }],
      }}
      close={() => {}}
    />,
  );
  expect(screen.getAllByRole("menuitem").map((b) => b.textContent)).toEqual([
    "Review",
    "Download",
    "Add to My Stickers",
  ]);
});

test("the saved-media item closes the menu once saved and shows a failure beside itself", async () => {
  const close = vi.fn();
  let fail = true;
  const deps = () => ({
    session: async () => ({ token: "t", accountId: "a" }),
    readFile: async () => new Uint8Array(3),
    content: async () => new Uint8Array(3),
    fetchAddress: async () => new Uint8Array(3),
    storeFile: async () => {
      if (fail) throw new Error("Disk full.");
      return "/s/x.png";
    },
    storage: localStorage,
    startSync: () => {},
    now: () => 1,
  });
  render(
    <SaveMediaItem
      image={{ kind: "image", name: "x.png", localPath: "/x.png" }}
      stickerMessage={false}
      close={close}
      deps={deps}
    />,
  );
  fireEvent.click(screen.getByRole("menuitem", { name: "Add to My Stickers" }));
  expect((await screen.findByRole("alert")).textContent).toBe("Disk full.");
  fail = false;
  fireEvent.click(screen.getByRole("menuitem", { name: "Add to My Stickers" }));
  await waitFor(() => expect(close).toHaveBeenCalled());
});
