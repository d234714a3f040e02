// Attachment rows of the transcript in chromium with the stand-in desktop:
// the collapsed collage, file chips that never run a script, the file menu.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopAnswers, launch, openPage, serveDist, solidPng, startCloud } from "./support.mjs";

const T = Date.UTC(2026, 11, 16, 9, 0);
const PNG =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
let cloud;
let CLOUD;
let site;
let browser;
let me;
before(async () => {
  ({ cloud, origin: CLOUD } = await startCloud());
  site = await serveDist();
  browser = await launch();
  const reply = await (
    await fetch(`${CLOUD}/v1/cloud/auth/signup`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({
        email: "files@example.test",
        password: "long enough",
        device: { keyAlgorithm: "p256", publicKey: "k", displayName: "d" },
      }),
    })
  ).json();
  me = {
    token: reply.session.token,
    accountId: reply.account.accountId,
    expiresAt: reply.session.expiresAt,
    deviceId: null,
  };
});
after(async () => {
  await browser?.close();
  await site?.close();
  await cloud?.close();
});

function answers(attachments, extra = {}) {
  const session = { id: "s1", title: "Files", updatedAtMs: T, messageCount: 1 };
  return desktopAnswers({
    cloud_session_load: me,
    cloud_account_storage_activate: { accountId: me.accountId, storageRoot: "/tmp/x", requiresReload: false },
    desktop_chat_state: {
      activeSessionId: "s1",
      sessions: [session],
      activeSession: { ...session, messages: [] },
      localAgent: { label: "Tamsu" },
      slashCommands: [],
    },
    desktop_canonical_session_catalog: {
      profile: { id: "p", humanIdentityId: "human:me" },
      identities: [{ id: "human:me", kind: "human", displayName: "Me" }],
      sessions: [
        {
          id: "s1",
          kind: "self-agent",
          title: "Files",
          status: "active",
          createdByIdentityId: "human:me",
          createdAtMs: T,
          updatedAtMs: T,
        },
      ],
      participants: [],
    },
    desktop_canonical_session_messages: {
      messages: [
        {
          id: "m1",
          sessionId: "s1",
          senderIdentityId: "human:me",
          senderRole: "user",
          messageKind: "text",
          contentText: "",
          content: { attachments },
          status: "sent",
          sequenceNum: 1,
          createdAtMs: T,
        },
      ],
      hasOlder: false,
    },
    ...extra,
  });
}

async function open(attachments, extra) {
  const opened = await openPage(browser, site.url, answers(attachments, extra));
  await opened.page.locator(".tamsu-attachments").waitFor({ timeout: 8000 });
  return opened;
}

test("five images start as a stack of three and expand into a grid of 3 and 2 columns", async () => {
  const images = Array.from({ length: 5 }, (_, i) => ({
    kind: "image",
    name: `p${i}.png`,
    mimeType: "image/png",
    previewUrl: PNG,
    sizeBytes: 2000,
  }));
  const { page, context } = await open(images);
  const disclosure = page.getByRole("button", { name: "Expand 5" });
  await disclosure.waitFor();
  assert.equal(await page.locator(".tamsu-collage > .tamsu-tile").count(), 3);
  assert.equal(await page.locator(".tamsu-collage > .tamsu-tile[aria-hidden=true]").count(), 2);
  await page.getByRole("button", { name: "Open p0.png" }).click();
  await page.getByRole("button", { name: "Collapse" }).waitFor();
  const spans = await page
    .locator(".tamsu-collage > .tamsu-tile")
    .evaluateAll((tiles) => tiles.map((t) => t.style.gridColumn));
  assert.deepEqual(spans, ["span 3", "span 3", "span 2", "span 2", "span 2"]);
  await context.close();
});

test("a received shell script is shown in its folder, never opened", async () => {
  const { page, context } = await open(
    [
      {
        kind: "file",
        name: "install.sh",
        mimeType: "text/x-shellscript",
        localPath: "/home/u/.cache/install.sh",
        sizeBytes: 1536,
      },
    ],
    {
      desktop_reveal_in_finder: "/home/u/.cache/install.sh",
      desktop_open_external_url: null,
    },
  );
  const chip = page.getByRole("button", { name: "Open install.sh" });
  await chip.getByText("1.5 KB").waitFor();
  await chip.click();
  await page.waitForFunction(() => window.__calls.some((c) => c[0] === "desktop_reveal_in_finder"));
  const calls = await page.evaluate(() =>
    window.__calls.filter((c) => c[0].startsWith("desktop_reveal") || c[0] === "desktop_open_external_url"),
  );
  assert.deepEqual(calls, [["desktop_reveal_in_finder", { path: "/home/u/.cache/install.sh" }]]);
  await context.close();
});

test("the file menu copies the name, shows Copied and closes 600 ms later", async () => {
  const { page, context } = await open([
    { kind: "file", name: "report.pdf", mimeType: "application/pdf", attachmentId: "att_1", sizeBytes: 12582912 },
  ]);
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: site.url });
  const chip = page.getByRole("button", { name: "Download report.pdf" });
  await chip.getByText("12 MB").waitFor();
  await chip.click({ button: "right" });
  const menu = page.getByRole("menu");
  await menu.getByRole("menuitem", { name: "Show in folder" }).waitFor();
  // The chip's menu stands alone: the message's menu does not open under it.
  assert.equal(await page.getByRole("menuitem", { name: "Quote" }).count(), 0);
  await menu.getByRole("menuitem", { name: "Copy Filename" }).click();
  await menu.getByText("Copied").waitFor();
  const copiedAt = Date.now();
  await menu.waitFor({ state: "detached" });
  assert.ok(Date.now() - copiedAt >= 450);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "report.pdf");
  await chip.click({ button: "right" });
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached" });
  await context.close();
});

test("a pasted image opens in the editor, is rotated and cropped, and the edited file is sent into its bubble", async () => {
  const stored = { path: "/store/Screenshot.png", name: "Screenshot.png", sizeBytes: 68, mimeType: "image/png" };
  const { page, context } = await open(
    [{ kind: "file", name: "old.txt", mimeType: "text/plain", localPath: "/store/old.txt" }],
    {
      desktop_chat_store_attachment: stored,
      desktop_canonical_append_message: null,
      desktop_canonical_update_message_delivery: null,
      desktop_chat_start_message: { id: "t1", completed: false, succeeded: false, assistantText: "", tools: [] },
      desktop_chat_turn_state: { id: "t1", completed: false, succeeded: false, assistantText: "", tools: [] },
    },
  );
  const draft = page.getByRole("textbox", { name: "Message" });
  const pastedBytes = await draft.evaluate(async (area) => {
    const canvas = document.createElement("canvas");
    canvas.width = 400;
    canvas.height = 300;
    canvas.getContext("2d").fillRect(0, 0, 400, 300);
    const bytes = new Uint8Array(await (await new Promise((r) => canvas.toBlob(r, "image/png"))).arrayBuffer());
    window.__answers.desktop_chat_read_attachment = Array.from(bytes);
    const data = new DataTransfer();
    data.items.add(new File([bytes], "image.png", { type: "image/png" }));
    area.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    return bytes.length;
  });
  const store = await page
    .waitForFunction(() => window.__calls.find((c) => c[0] === "desktop_chat_store_attachment")?.[1])
    .then((h) => h.jsonValue());
  assert.match(store.name, /^Screenshot \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.png$/);
  assert.equal(store.data.length, pastedBytes);

  const editor = page.getByRole("dialog", { name: "Edit image" });
  await editor.getByRole("img", { name: "Image being edited" }).waitFor();
  await editor.getByRole("button", { name: "Rotate image clockwise" }).click();
  await editor.getByRole("button", { name: "Crop image" }).click();
  const canvas = editor.getByRole("img", { name: "Crop image" });
  assert.deepEqual(await canvas.evaluate((c) => [c.width, c.height]), [300, 400]);
  await editor.getByRole("button", { name: "Done editing image" }).click();
  await editor.waitFor({ state: "detached" });
  const edited = await page.evaluate(async () => {
    const call = window.__calls.filter((c) => c[0] === "desktop_chat_store_attachment")[1][1];
    const bitmap = await createImageBitmap(new Blob([new Uint8Array(call.data)], { type: "image/png" }));
    return { name: call.name, size: [bitmap.width, bitmap.height] };
  });
  assert.deepEqual(edited, { name: "Screenshot.png", size: [264, 352] });

  await page.getByRole("list", { name: "Attachments" }).locator("img.tamsu-composer-thumb").waitFor();
  await draft.fill("look");
  await page.getByRole("button", { name: "Send message" }).click();
  await page.locator(".tamsu-own", { hasText: "look" }).locator(".tamsu-attachments img").waitFor();
  const sent = await page.evaluate(() => ({
    start: window.__calls.find((c) => c[0] === "desktop_chat_start_message")[1],
    saved: window.__calls.find((c) => c[0] === "desktop_canonical_append_message")[1].request.content.attachments,
  }));
  assert.deepEqual(sent.start.attachmentPaths, ["/store/Screenshot.png"]);
  assert.deepEqual(
    [sent.saved[0].localPath, sent.saved[0].widthPixels, sent.saved[0].heightPixels],
    ["/store/Screenshot.png", 264, 352],
  );
  assert.equal(await page.getByRole("list", { name: "Attachments" }).count(), 0);
  await context.close();
});

test("the composer's emoji picker draws atlas tiles, finds by keyword and inserts at the caret", async () => {
  const { page, context } = await open([
    { kind: "file", name: "old.txt", mimeType: "text/plain", localPath: "/store/old.txt" },
  ]);
  const draft = page.getByRole("textbox", { name: "Message" });
  await draft.fill("ab");
  await draft.evaluate((area) => area.setSelectionRange(1, 1));
  await page.getByRole("button", { name: "Emoji, stickers, and GIFs" }).click();
  const search = page.getByRole("searchbox", { name: "Search Noto Emoji" });
  await search.waitFor();
  const first = page.getByRole("listbox", { name: "Noto Emoji" }).getByRole("option").first();
  assert.match(
    await first.locator(".tamsu-emoji-tile").evaluate((tile) => getComputedStyle(tile).backgroundImage),
    /atlas-\d+/,
  );
  await search.fill("heart");
  await page.getByText("Results").waitFor();
  const chosen = page.getByRole("option").first();
  const name = await chosen.getAttribute("aria-label");
  await chosen.click();
  const value = await draft.inputValue();
  assert.equal(value.length > 2 && value.startsWith("a") && value.endsWith("b"), true, value);
  assert.equal(await page.getByRole("dialog", { name: "Emoji, stickers, and GIFs" }).count(), 0);
  const recents = await page.evaluate(() => JSON.parse(localStorage.getItem("tamsu.blob-emoji.recents")));
  assert.equal(recents.length, 1, name);
  await context.close();
});

test("the Stickers tab of the composer's picker offers the build's sticker set, drawn from the bundle", async () => {
  const { page, context } = await open([
    { kind: "file", name: "old.txt", mimeType: "text/plain", localPath: "/store/old.txt" },
  ]);
  await page.getByRole("button", { name: "Emoji, stickers, and GIFs" }).click();
  await page.getByRole("tab", { name: "Stickers" }).click();
  const set = page.getByRole("listbox", { name: "Blob Emoji stickers" });
  const first = set.getByRole("option").first();
  await first.waitFor();
  assert.ok((await set.getByRole("option").count()) > 100);
  assert.equal(await first.getAttribute("aria-label"), "grinning");
  // This cloud is plain http: the picture is the bundle's own file, and it decodes.
  const image = first.locator("img");
  assert.match(await image.getAttribute("src"), /^\/assets\/blob-emoji\/[0-9a-f]{64}\/1f600\.png$/);
  assert.ok((await image.evaluate((img) => img.decode().then(() => img.naturalWidth))) > 0);
  await first.click();
  assert.equal(await page.getByRole("textbox", { name: "Message" }).inputValue(), ":blob:grinning:");
  await context.close();
});

test("Open <name> with local app opens a received file with its application, and shows a received launcher in its folder", async () => {
  const images = ["cat.png", "cat.desktop"].map((name) => ({
    kind: "image",
    name,
    mimeType: "image/png",
    previewUrl: PNG,
    localPath: `/home/u/Downloads/${name}`,
    sizeBytes: 68,
  }));
  const bob = { id: "human:bob", kind: "human", displayName: "Bob" };
  const base = answers(images);
  const { page, context } = await open(images, {
    desktop_canonical_session_catalog: {
      ...base.desktop_canonical_session_catalog,
      identities: [...base.desktop_canonical_session_catalog.identities, bob],
      participants: [{ sessionId: "s1", identityId: bob.id, role: "member" }],
    },
    desktop_canonical_session_messages: {
      ...base.desktop_canonical_session_messages,
      messages: base.desktop_canonical_session_messages.messages.map((m) => ({
        ...m,
        senderIdentityId: bob.id,
        senderRole: "person",
      })),
    },
    desktop_open_external_url: null,
    desktop_reveal_in_finder: null,
  });
  await page.locator(".tamsu-peer .tamsu-attachments").waitFor();
  await page.getByRole("button", { name: "Expand 2" }).click();
  const press = async (name) => {
    await page.getByRole("button", { name: `Open ${name}` }).click({ button: "right" });
    await page
      .getByRole("menu", { name: "Message actions" })
      .getByRole("menuitem", { name: `Open ${name} with local app` })
      .click();
  };
  const calls = () =>
    page.evaluate(() =>
      window.__calls.filter((c) => c[0] === "desktop_open_external_url" || c[0] === "desktop_reveal_in_finder"),
    );
  await press("cat.png");
  await page.waitForFunction(() => window.__calls.some((c) => c[0] === "desktop_open_external_url"));
  await page.keyboard.press("Escape");
  await page.getByRole("menu", { name: "Message actions" }).waitFor({ state: "detached" });
  await press("cat.desktop");
  await page.waitForFunction(() => window.__calls.some((c) => c[0] === "desktop_reveal_in_finder"));
  assert.deepEqual(await calls(), [
    ["desktop_open_external_url", { url: "/home/u/Downloads/cat.png" }],
    ["desktop_reveal_in_finder", { path: "/home/u/Downloads/cat.desktop" }],
  ]);
  await context.close();
});

test("a received image without a preview address draws a preview recovered from the cloud's file", async () => {
  const auth = { authorization: `Bearer ${me.token}` };
  const { attachmentId } = await (
    await fetch(`${CLOUD}/v1/cloud/attachments/initiate`, {
      method: "POST",
      headers: { ...auth, "content-type": "application/json" },
      body: "{}",
    })
  ).json();
  await fetch(`${CLOUD}/v1/cloud/attachments/${attachmentId}/upload`, {
    method: "PUT",
    headers: { ...auth, "content-type": "image/png" },
    body: Buffer.from(PNG.split(",")[1], "base64"),
  });
  const { page, context } = await open([
    { kind: "image", name: "received.png", mimeType: "image/png", attachmentId, sizeBytes: 68 },
  ]);
  const image = page.getByRole("button", { name: "Open received.png" }).locator("img");
  await image.waitFor({ timeout: 8000 });
  assert.match(await image.getAttribute("src"), /^data:image\/(webp|jpeg);base64,/);
  assert.equal(await image.evaluate((img) => img.decode().then(() => img.naturalWidth)), 1);
  await context.close();
});

test("a right click on the second image offers Review, which opens the preview window at that image", async () => {
  const images = ["a.png", "b.png"].map((name) => ({
    kind: "image",
    name,
    mimeType: "image/png",
    previewUrl: PNG,
    sizeBytes: 2000,
  }));
  const { page, context } = await open(images, { desktop_open_media_preview_window: null });
  await page.getByRole("button", { name: "Expand 2" }).click();
  await page.getByRole("button", { name: "Open b.png" }).click({ button: "right" });
  const menu = page.getByRole("menu", { name: "Message actions" });
  await menu.getByRole("group", { name: "Media" }).getByRole("menuitem", { name: "Review" }).click();
  const opened = await page
    .waitForFunction(() => window.__calls.find((c) => c[0] === "desktop_open_media_preview_window")?.[1])
    .then((h) => h.jsonValue());
  assert.equal(opened.payload.selectedIndex, 1);
  assert.deepEqual(
    opened.payload.attachments.map((a) => a.name),
    ["a.png", "b.png"],
  );
  assert.equal(await menu.count(), 0);
  await context.close();
});

test("a received video card draws its poster from the cloud's preview and takes the poster's shape", async () => {
  const auth = { authorization: `Bearer ${me.token}` };
  const { attachmentId } = await (
    await fetch(`${CLOUD}/v1/cloud/attachments/initiate`, {
      method: "POST",
      headers: { ...auth, "content-type": "application/json" },
      body: "{}",
    })
  ).json();
  await fetch(`${CLOUD}/v1/cloud/attachments/${attachmentId}/upload`, {
    method: "PUT",
    headers: { ...auth, "content-type": "video/mp4" },
    body: Buffer.alloc(64),
  });
  await fetch(`${CLOUD}/v1/cloud/attachments/${attachmentId}/preview`, {
    method: "POST",
    headers: { ...auth, "content-type": "application/json" },
    body: JSON.stringify({ previewUrl: solidPng(640, 360) }),
  });
  const { page, context } = await open([
    { kind: "file", name: "clip.mp4", mimeType: "video/mp4", attachmentId, sizeBytes: 64 },
  ]);
  const poster = page.locator(".tamsu-video-card > img");
  await poster.waitFor({ timeout: 8000 });
  assert.match(await poster.getAttribute("src"), /^blob:/);
  // 640 × 360 boxed in 464 × 320.
  await page.waitForFunction(
    () =>
      document.querySelector(".tamsu-video-card").style.width === "464px" &&
      document.querySelector(".tamsu-video-card").style.height === "261px",
  );
  await page.getByRole("button", { name: "Play clip.mp4" }).waitFor();
  await context.close();
});

test("a GIF in a page that is hidden stops moving, and moves again once the page shows", async () => {
  const gif = "data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACwAAAAAAQABAAACAkQBADs=";
  const { page, context } = await open([
    { kind: "image", name: "party.gif", mimeType: "image/gif", previewUrl: gif, sizeBytes: 43 },
  ]);
  await page.locator("img[alt='party.gif']").waitFor({ timeout: 8000 });
  // What the page draws for the GIF: "gif" (moving), "still", or "none" (the row is not drawn).
  const drawn = () =>
    page.evaluate(() => {
      const img = document.querySelector("img[alt='party.gif']");
      if (!img) return "none";
      return img.getAttribute("src").startsWith("data:image/gif") ? "gif" : "still";
    });
  const settle = async (hidden, wanted) => {
    await page.evaluate((value) => (document.querySelector(".app-workspace-host").hidden = value), hidden);
    let seen = await drawn();
    for (let i = 0; i < 100 && !wanted.includes(seen); i += 1) {
      await page.waitForTimeout(50);
      seen = await drawn();
    }
    return seen;
  };
  assert.equal(await settle(false, ["gif"]), "gif");
  assert.notEqual(await settle(true, ["still", "none"]), "gif");
  assert.equal(await settle(false, ["gif"]), "gif");
  await context.close();
});
