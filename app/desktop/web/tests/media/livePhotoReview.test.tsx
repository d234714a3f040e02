import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { Composer } from "../../src/composer/Composer";
import { LivePhotoReviewDialog } from "../../src/attachments/LivePhotoReviewDialog";

HTMLMediaElement.prototype.pause = () => {};
HTMLMediaElement.prototype.play = () => Promise.resolve();

describe("the Live Photo review", () => {
  it("is offered for a Live Photo in the composer instead of the editor", () => {
    const review = vi.fn();
    const edit = vi.fn();
    render(
      <Composer
        draft=""
        onDraft={() => {}}
        onSend={() => {}}
        running={false}
        agentChat
        slashCommands={[]}
        attachments={[
          {
            id: "a",
            name: "IMG_1.HEIC",
            kind: "image",
            livePhotoFiles: { videoPath: "/v.mov", playbackPath: "/p.mp4" },
          },
          { id: "b", name: "cat.png", kind: "image" },
        ]}
        onEditAttachment={edit}
        onReviewLivePhoto={review}
      />,
    );
    fireEvent.click(screen.getByRole("button", { name: "Review Live Photo IMG_1.HEIC before sending" }));
    expect(review).toHaveBeenCalledWith("a");
    expect(screen.queryByRole("button", { name: "Edit IMG_1.HEIC before sending" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Edit cat.png before sending" }));
    expect(edit).toHaveBeenCalledWith("b");
  });

  it("shows the still from its local preview, plays the local motion beside the note, and closes with Done or Escape", async () => {
    const read = vi.fn(async () => new Uint8Array([1, 2, 3]));
    URL.createObjectURL = vi.fn(() => "blob:still");
    URL.revokeObjectURL = vi.fn();
    const closed = vi.fn();
    render(
      <LivePhotoReviewDialog
        photo={{ name: "IMG_1.HEIC", livePhotoFiles: { previewPath: "/prev.jpg", playbackPath: "/p.mp4" } }}
        onClose={closed}
        read={read}
      />,
    );
    const dialog = screen.getByRole("dialog", { name: "Review Live Photo before sending" });
    expect(dialog.textContent).toContain("Send as Live Photo");
    expect(dialog.textContent).toContain("Original photo, motion and sound");
    expect((await screen.findByAltText("IMG_1.HEIC")).getAttribute("src")).toBe("blob:still");
    expect(read).toHaveBeenCalledWith("/prev.jpg");
    const play = screen.getByRole("button", { name: "Play Live Photo" });
    expect(play.closest(".tamsu-live-review-controls")).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    await act(async () => {
      fireEvent.keyDown(dialog, { key: "Escape" });
    });
    expect(closed).toHaveBeenCalledTimes(2);
  });
});
