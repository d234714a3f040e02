// The image viewer of the media preview window in chromium: its keys, the
// zoom group, moving between images and closing by a press outside.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopAnswers, launch, openPage, serveDist } from "./support.mjs";

const PNG =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
let site;
let browser;
before(async () => {
  site = await serveDist();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await site?.close();
});

async function viewer() {
  const { page, context } = await openPage(
    browser,
    `${site.url}?mediaPreview=1&mediaPreviewRequest=r1`,
    desktopAnswers({ desktop_reveal_media_preview_window: null }),
  );
  // The main window answers the viewer's ready event with the request.
  await page.waitForFunction(() =>
    window.__calls.some((c) => c[0] === "plugin:event|emit" && c[1]?.event === "tamsu://attachment-media-ready"),
  );
  await page.evaluate((png) => {
    window.__emit("tamsu://attachment-media-state", {
      requestId: "r1",
      selectedIndex: 0,
      attachments: [
        { name: "first.png", mimeType: "image/png", previewUrl: png },
        { name: "second.png", mimeType: "image/png", previewUrl: png },
        { name: "", mimeType: "image/png" },
      ],
    });
  }, PNG);
  await page.getByRole("dialog", { name: "Image preview: first.png" }).waitFor();
  return { page, context };
}

test("the zoom keys and the zoom group step by 25 % and reset", async () => {
  const { page, context } = await viewer();
  const zoom = page.getByRole("group", { name: "Image zoom" });
  await zoom.getByRole("button", { name: "Reset zoom, currently 100%" }).waitFor();
  await page.keyboard.press("Control+Equal");
  await zoom.getByRole("button", { name: "Reset zoom, currently 125%" }).waitFor();
  await zoom.getByRole("button", { name: "Zoom out" }).click();
  await zoom.getByRole("button", { name: "Zoom out" }).click();
  await zoom.getByRole("button", { name: "Reset zoom, currently 75%" }).click();
  await zoom.getByRole("button", { name: "Reset zoom, currently 100%" }).waitFor();
  assert.equal(await zoom.getByRole("button", { name: "Zoom in" }).getAttribute("title"), "Zoom in (Ctrl++)");
  await context.close();
});

test("arrows and buttons move between images, the window is revealed once, a press outside closes", async () => {
  const { page, context } = await viewer();
  assert.equal(await page.getByRole("button", { name: "Previous image" }).count(), 0);
  await page.keyboard.press("ArrowRight");
  await page.getByRole("dialog", { name: "Image preview: second.png" }).getByText("Image 2 of 3").waitFor();
  await page.getByRole("button", { name: "Next image" }).click();
  await page
    .getByRole("dialog", { name: "Image preview: Attached image" })
    .getByText("Image preview unavailable")
    .waitFor();
  assert.equal(await page.getByRole("button", { name: "Next image" }).count(), 0);
  await page.keyboard.press("ArrowLeft");
  await page.getByRole("dialog", { name: "Image preview: second.png" }).waitFor();
  assert.equal(
    await page.evaluate(() => window.__calls.filter((c) => c[0] === "desktop_reveal_media_preview_window").length),
    1,
  );
  await page.mouse.click(5, 300);
  await page.waitForFunction(() => window.__calls.some((c) => c[0] === "plugin:window|close"));
  await context.close();
});

test("outside the desktop shell the preview popup draws the request the opener stored for it, in its theme", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(site.url);
  const request = {
    requestId: "r2",
    selectedIndex: 1,
    theme: "dark",
    attachments: [
      { name: "first.png", mimeType: "image/png", previewUrl: PNG },
      { name: "second.png", mimeType: "image/png", previewUrl: PNG },
    ],
  };
  await page.evaluate((r) => localStorage.setItem(`tamsu:attachment-media:${r.requestId}`, JSON.stringify(r)), request);
  await page.goto(`${site.url}?mediaPreview=1&mediaPreviewRequest=r2`);
  await page.getByRole("dialog", { name: "Image preview: second.png" }).getByText("Image 2 of 2").waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-attachment-media-theme")), "dark");
  await context.close();
});
