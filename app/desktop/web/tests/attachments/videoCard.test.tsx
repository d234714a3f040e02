import { fireEvent, render, screen } from "@testing-library/react";
import { expect, test } from "vitest";
import { MessageAttachments } from "../../src/attachments/MessageAttachments";

test("a received video without a local file and without a session says so and offers the retry", async () => {
  render(<MessageAttachments attachments={[{ kind: "file", name: "clip.mp4", mimeType: "video/mp4", attachmentId: "att_v", sizeBytes: 5000 }]} own={false} progress={null} uploads={null} />);
  fireEvent.click(screen.getByRole("button", { name: "Play clip.mp4" }));
  expect((await screen.findByRole("alert")).textContent).toBe("Sign in to play this video.");
  expect(screen.getByRole("button", { name: "Retry loading clip.mp4" })).toBeTruthy();
});
