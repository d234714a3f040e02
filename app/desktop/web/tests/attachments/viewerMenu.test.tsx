import { fireEvent, render, screen } from "@testing-library/react";
import { expect, test, vi } from "vitest";
import { ImageViewer } from "../../src/attachments/ImageViewer";

test("a right click on the viewer's image offers saving and downloading it; a press outside closes the menu, a press in it keeps the window", () => {
  const closed = vi.fn();
  render(
    <ImageViewer
      name="cat.png"
      address="data:image/png;base64,iVBORw0KGgo="
      position={{ index: 0, count: 1 }}
      zoom={1}
      onZoom={() => {}}
      onMove={() => {}}
      onClose={closed}
      media={{ kind: "image", name: "cat.png", mimeType: "image/png", attachmentId: "att_c" }}
    />,
  );
  fireEvent.contextMenu(screen.getByAltText("cat.png"), { clientX: 40, clientY: 50 });
  const menu = screen.getByRole("menu", { name: "Media actions" });
  expect([...menu.querySelectorAll("[role=menuitem]")].map((b) => b.textContent)).toEqual([
    "Add to My Stickers",
    "Download",
  ]);
  expect((menu as HTMLElement).style.left).toBe("40px");
  fireEvent.pointerDown(menu);
  expect(closed).not.toHaveBeenCalled();
  expect(screen.getByRole("menu")).toBeTruthy();
  fireEvent.pointerDown(screen.getByRole("dialog"));
  expect(screen.queryByRole("menu")).toBeNull();
});
