// The built interface in chromium: the transcript of a signed-in workspace, from a stand-in desktop.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopAnswers, launch, openPage, serveDist, solidPng, startCloud } from "./support.mjs";

let cloud;
let CLOUD;
let site;
let browser;
before(async () => {
  ({ cloud, origin: CLOUD } = await startCloud());
  site = await serveDist();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await site?.close();
  await cloud?.close();
});

const T = Date.UTC(2026, 11, 16, 9, 0);

function chatAnswers(runtime, canonical) {
  const session = { id: "s1", title: "Echoes", updatedAtMs: T, messageCount: runtime.length };
  return {
    cloud_account_storage_activate: { accountId: "x", storageRoot: "/tmp/x", requiresReload: false },
    desktop_chat_state: {
      activeSessionId: "s1",
      sessions: [session],
      activeSession: { ...session, messages: runtime },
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
          title: "Echoes",
          status: "active",
          createdByIdentityId: "human:me",
          createdAtMs: T,
          updatedAtMs: T,
        },
      ],
      participants: [],
    },
    desktop_canonical_session_messages: { messages: canonical, hasOlder: false },
    desktop_set_menu_bar_unread_count: null,
  };
}

// `route(page)`: requests of the page's own to answer before it signs in.
async function signedIn(answers, prepare = null, route = null) {
  await fetch(`${CLOUD}/__fake/reset`, { method: "POST" });
  const { page, context } = await openPage(browser, site.url, desktopAnswers(answers));
  if (route) await route(page);
  if (prepare) await page.evaluate(prepare);
  await page.getByRole("tab", { name: "Sign up" }).click();
  await page.getByLabel("Email").fill("rows@example.test");
  await page.getByLabel("Password", { exact: true }).fill("long enough");
  await page.getByLabel("Confirm Password").fill("long enough");
  await page.getByRole("button", { name: "Create account" }).click();
  await page.getByRole("log", { name: "Conversation messages" }).waitFor({ timeout: 10000 });
  return { page, context };
}

const user = (id, at, transport) => ({
  id,
  sessionId: "s1",
  senderIdentityId: "human:me",
  senderRole: "user",
  messageKind: "text",
  contentText: "hello there",
  status: "sent",
  sequenceNum: at,
  createdAtMs: T + at,
  sourceTransport: transport,
});

for (const [delay, shown] of [
  [3000, 1],
  [6000, 2],
]) {
  test(`an echo ${delay / 1000} s after the request shows ${shown === 1 ? "once" : "twice"}`, async () => {
    const { page, context } = await signedIn(
      chatAnswers(
        [{ role: "user", text: "hello there", timestampMs: T + delay }],
        [user("req", 0, "desktop-chat-ui"), user("echo", delay, "desktop-chat")],
      ),
    );
    await page.waitForFunction(() => document.querySelectorAll(".tamsu-own").length > 0);
    await page.waitForTimeout(300);
    assert.equal(await page.locator(".tamsu-own").count(), shown);
    await context.close();
  });
}

for (const [minutes, separators] of [
  [29, 1],
  [31, 2],
]) {
  test(`two messages ${minutes} minutes apart get ${separators} time separator(s)`, async () => {
    const runtime = [
      { role: "user", text: "first", timestampMs: T },
      { role: "user", text: "second", timestampMs: T + minutes * 60_000 },
    ];
    const { page, context } = await signedIn(chatAnswers(runtime, []));
    await page.getByRole("log", { name: "Conversation messages" }).getByText("second").waitFor();
    assert.equal(
      await page.getByRole("log", { name: "Conversation messages" }).getByRole("separator").count(),
      separators,
    );
    await context.close();
  });
}

test("a transcript of 400 messages draws only the rows around the window and scrolls within it", async () => {
  const many = Array.from({ length: 400 }, (_, i) => ({
    ...user(`m${i}`, i * 1000, "desktop-chat-ui"),
    contentText: `message ${i}`,
  }));
  const { page, context } = await signedIn(chatAnswers([], many));
  await page.getByRole("log", { name: "Conversation messages" }).getByText("message 399", { exact: true }).waitFor();
  const shape = await page.evaluate(() => {
    const log = document.querySelector(".tamsu-transcript");
    return {
      drawn: document.querySelectorAll(".tamsu-transcript [data-index]").length,
      height: log.clientHeight,
      inner: window.innerHeight,
    };
  });
  assert.ok(shape.height <= shape.inner, `the transcript is ${shape.height} px tall in a ${shape.inner} px window`);
  assert.ok(shape.drawn < 60, `${shape.drawn} rows drawn`);
  await context.close();
});

test("a reply's summary opens the quoted message once older pages have brought it in, and says so when no page holds it", async () => {
  const message = (i) => ({ ...user(`m${i}`, i, "desktop-chat-ui"), contentText: `message ${i}` });
  const quoting = (id, i, source, preview) => ({
    ...message(i),
    contentText: `reply ${i}`,
    content: {
      messageAction: {
        schemaVersion: 1,
        kind: "quote",
        source: {
          sourceSessionId: "s1",
          sourceMessageId: source,
          senderLabel: "You",
          textPreview: preview,
          attachmentCount: 0,
        },
      },
    },
    id,
  });
  const newest = [
    ...Array.from({ length: 48 }, (_, i) => message(70 + i)),
    quoting("m118", 118, "gone", "an old message"),
    quoting("m119", 119, "m5", "message 5"),
  ];
  const answers = chatAnswers([], []);
  // Pages of 50 from the newest: the quoted message m5 is two reads away.
  answers.desktop_canonical_session_messages = {
    __byArg: "beforeSequenceNum",
    values: {
      null: { messages: newest, hasOlder: true },
      70: { messages: Array.from({ length: 50 }, (_, i) => message(20 + i)), hasOlder: true },
      20: { messages: Array.from({ length: 20 }, (_, i) => message(i)), hasOlder: false },
    },
    otherwise: { messages: [], hasOlder: false },
  };
  const { page, context } = await signedIn(answers);
  const log = page.getByRole("log", { name: "Conversation messages" });
  await log.getByText("reply 119", { exact: true }).waitFor();
  await log.getByRole("button", { name: "You: message 5" }).click();
  // Marked for 1.5 s once it is in view.
  await page.waitForFunction(
    () =>
      [...document.querySelectorAll(".tamsu-row-highlight [data-row-id]")].some(
        (e) => e.getAttribute("data-row-id") === "m5",
      ),
    null,
    { polling: 50, timeout: 10000 },
  );
  assert.ok(await log.getByText("message 5", { exact: true }).isVisible());
  const reads = await page.evaluate(() =>
    window.__calls.filter((c) => c[0] === "desktop_canonical_session_messages").map((c) => c[1].beforeSequenceNum),
  );
  assert.deepEqual(reads, [null, 70, 20]);
  // No page holds the other quote's message: every page is read already, and the page says so.
  await page.getByRole("button", { name: /^Go to latest message/ }).click();
  await log.getByRole("button", { name: "You: an old message" }).click();
  await page.getByRole("status").filter({ hasText: "Could not find that message in this chat." }).waitFor();
  assert.equal(
    await page.evaluate(() => window.__calls.filter((c) => c[0] === "desktop_canonical_session_messages").length),
    3,
  );
  await context.close();
});

// Rows whose drawn heights differ from the guesses made before measuring: stacks, files, voice and long texts.
function mixedRows(count) {
  const png =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
  return Array.from({ length: count }, (_, i) => {
    const kind = i % 4;
    const content =
      kind === 0
        ? {
            attachments: [0, 1].map((k) => ({
              kind: "image",
              name: `p${i}-${k}.png`,
              mimeType: "image/png",
              previewUrl: png,
              sizeBytes: 4000,
            })),
          }
        : kind === 1
          ? {
              attachments: [
                {
                  kind: "file",
                  name: `report-${i}.pdf`,
                  mimeType: "application/pdf",
                  attachmentId: `att_${i}`,
                  sizeBytes: 120000,
                },
              ],
            }
          : kind === 2
            ? {
                voiceMessage: {
                  mediaId: `att_v${i}`,
                  mimeType: "audio/mp4",
                  durationMs: 4000,
                  waveformSamples: [0.2, 0.7],
                },
              }
            : {};
    const text = kind === 3 ? `message ${i} ${"words that wrap ".repeat(1 + (i % 7) * 6)}` : "";
    return {
      id: `m${i}`,
      sessionId: "s1",
      senderIdentityId: "human:me",
      senderRole: "user",
      messageKind: kind === 2 ? "voice" : "text",
      contentText: text,
      content,
      status: "sent",
      sequenceNum: i + 1,
      createdAtMs: T + i * 1000,
    };
  });
}

// Notes, from the first frame that has rows, where the transcript stands and which rows leave it.
function watchFirstFrame() {
  window.__firstFrame = null;
  window.__rowsRemoved = 0;
  new MutationObserver((records, _observer) => {
    if (
      window.__firstFrame === null &&
      document.querySelector(".tamsu-transcript [data-index]") &&
      !window.__framePending
    ) {
      window.__framePending = true;
      requestAnimationFrame(() => {
        const log = document.querySelector(".tamsu-transcript");
        const rows = [...log.querySelectorAll("[data-index]")];
        const last = rows.reduce((a, b) => (Number(b.dataset.index) > Number(a.dataset.index) ? b : a));
        const view = log.getBoundingClientRect();
        const row = last.getBoundingClientRect();
        window.__firstFrame = {
          gap: log.scrollHeight - log.scrollTop - log.clientHeight,
          lastIndex: Number(last.dataset.index),
          below: row.bottom - view.bottom,
          above: view.top - row.top,
        };
      });
    }
    if (window.__firstFrame !== null)
      for (const record of records)
        for (const node of record.removedNodes) if (node.dataset?.index !== undefined) window.__rowsRemoved += 1;
  }).observe(document, { childList: true, subtree: true });
}

async function settled(page) {
  // Polled until the transcript's place holds over five checks.
  let last = null;
  let same = 0;
  for (let i = 0; i < 200 && same < 5; i += 1) {
    const now = await page.evaluate(() => {
      const log = document.querySelector(".tamsu-transcript");
      return `${log.scrollTop}/${log.scrollHeight}/${log.querySelectorAll("[data-index]").length}`;
    });
    same = now === last ? same + 1 : 0;
    last = now;
    await page.waitForTimeout(50);
  }
}

test("a transcript of rows drawn at other heights than guessed opens at its end in its first frame and draws none of them again", async () => {
  const { page, context } = await signedIn(chatAnswers([], mixedRows(300)), watchFirstFrame);
  await page
    .getByRole("log", { name: "Conversation messages" })
    .getByText("message 299", { exact: false })
    .waitFor({ timeout: 15000 });
  await settled(page);
  const seen = await page.evaluate(() => ({ first: window.__firstFrame, removed: window.__rowsRemoved }));
  assert.ok(seen.first, "a frame with rows was drawn");
  assert.equal(seen.first.lastIndex, 299);
  assert.ok(Math.abs(seen.first.gap) <= 1, `the first frame stands ${seen.first.gap} px above the end`);
  assert.ok(
    seen.first.below <= 1 && seen.first.above <= 1,
    `the last row is in view in the first frame (${seen.first.below} px below, ${seen.first.above} px above)`,
  );
  assert.equal(seen.removed, 0, "no row drawn in the first frame is drawn again");
  await context.close();
});

test("scrolled up from the end, the transcript keeps its place while rows are measured, and Go to latest brings it back to the end", async () => {
  const { page, context } = await signedIn(chatAnswers([], mixedRows(300)));
  const log = page.getByRole("log", { name: "Conversation messages" });
  await log.getByText("message 299", { exact: false }).waitFor({ timeout: 15000 });
  await settled(page);
  const up = await page.evaluate(() => {
    const element = document.querySelector(".tamsu-transcript");
    element.scrollTop -= 3000;
    return element.scrollTop;
  });
  await settled(page);
  const after = await page.evaluate(() => {
    const element = document.querySelector(".tamsu-transcript");
    const view = element.getBoundingClientRect();
    const middle = (view.top + view.bottom) / 2;
    const drawn = [...element.querySelectorAll("[data-index]")].some(
      (row) => row.getBoundingClientRect().top <= middle && row.getBoundingClientRect().bottom >= middle,
    );
    return { top: element.scrollTop, gap: element.scrollHeight - element.scrollTop - element.clientHeight, drawn };
  });
  assert.ok(after.drawn, "rows are drawn where the transcript was scrolled to");
  // The rows drawn there are measured and the place corrected by their heights; it does not go back to the end.
  assert.ok(
    after.gap > 1000,
    `the transcript stands ${after.gap} px above its end after a scroll of 3000 px up (scrollTop ${up} → ${after.top})`,
  );
  await page.getByRole("button", { name: "Go to latest message" }).click();
  await settled(page);
  const back = await page.evaluate(() => {
    const element = document.querySelector(".tamsu-transcript");
    return element.scrollHeight - element.scrollTop - element.clientHeight;
  });
  assert.ok(Math.abs(back) <= 1, `Go to latest leaves the transcript ${back} px above its end`);
  await log.getByText("message 299", { exact: false }).waitFor();
  await context.close();
});

// Thirty messages of text, taller than the window, and a last one holding the picture.
const pictureLast = (picture, text) => [
  ...Array.from({ length: 30 }, (_, i) => ({
    ...user(`m${i}`, i * 1000, "desktop-chat-ui"),
    contentText: `message ${i}`,
  })),
  { ...user("pic", 31000, "desktop-chat-ui"), contentText: text, content: { attachments: [picture] } },
];

test("a chat whose last message holds a picture opens at its end once the picture is drawn, and Go to latest shows only once the view stands farther from the end than the space between two rows", async () => {
  const picture = {
    kind: "image",
    name: "screen.png",
    mimeType: "image/png",
    previewUrl: solidPng(320, 200),
    sizeBytes: 2000,
  };
  const { page, context } = await signedIn(chatAnswers([], pictureLast(picture, "the screen")));
  await page.waitForFunction(
    () =>
      [...document.querySelectorAll(".tamsu-transcript img")].some(
        (image) => image.complete && image.naturalWidth === 320,
      ),
    null,
    { timeout: 15000 },
  );
  await settled(page);
  const opened = await page.evaluate(() => {
    const element = document.querySelector(".tamsu-transcript");
    const image = [...element.querySelectorAll("img")]
      .find((each) => each.naturalWidth === 320)
      .getBoundingClientRect();
    return {
      gap: element.scrollHeight - element.scrollTop - element.clientHeight,
      below: image.bottom - element.getBoundingClientRect().bottom,
    };
  });
  assert.ok(Math.abs(opened.gap) <= 1, `the chat stands ${opened.gap} px above its end`);
  assert.ok(opened.below <= 0, `the picture reaches ${opened.below} px below the view`);
  const goToLatest = page.getByRole("button", { name: /^Go to latest message/ });
  assert.equal(await goToLatest.count(), 0);
  // A control cut at the view's top edge, focused, is scrolled into view by a few pixels: the last row still shows whole.
  for (const [up, shown] of [
    [11, 0],
    [40, 1],
  ]) {
    await page.evaluate((by) => {
      const element = document.querySelector(".tamsu-transcript");
      element.scrollTop = element.scrollHeight - element.clientHeight - by;
    }, up);
    await settled(page);
    assert.equal(await goToLatest.count(), shown, `Go to latest ${shown ? "hidden" : "shown"} ${up} px above the end`);
  }
  await context.close();
});

test("a chat kept near its end grows by a picture drawn late and stands at its end again", async () => {
  const late = new URL("late-picture.png", site.url).href;
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const picture = { kind: "image", name: "late.png", mimeType: "image/png", previewUrl: late, sizeBytes: 2000 };
  const body = Buffer.from(solidPng(320, 200).split(",")[1], "base64");
  const { page, context } = await signedIn(chatAnswers([], pictureLast(picture, "the late one")), null, (page) =>
    page.route(late, async (route) =>
      route.fulfill({ status: 200, contentType: "image/png", body: await held.then(() => body) }),
    ),
  );
  await page.getByRole("log", { name: "Conversation messages" }).getByText("the late one").waitFor();
  await settled(page);
  // A few pixels short of the end, as a focused control near the top leaves it: still following.
  await page.evaluate(() => {
    const element = document.querySelector(".tamsu-transcript");
    element.scrollTop = element.scrollHeight - element.clientHeight - 11;
  });
  await settled(page);
  release();
  await page.waitForFunction(
    () =>
      [...document.querySelectorAll(".tamsu-transcript img")].some(
        (image) => image.complete && image.naturalWidth === 320,
      ),
    null,
    { timeout: 15000 },
  );
  await settled(page);
  const gap = await page.evaluate(() => {
    const element = document.querySelector(".tamsu-transcript");
    return element.scrollHeight - element.scrollTop - element.clientHeight;
  });
  assert.ok(Math.abs(gap) <= 1, `the chat stands ${gap} px above its end once the picture is drawn`);
  assert.equal(await page.getByRole("button", { name: /^Go to latest message/ }).count(), 0);
  await context.close();
});

test("a catalogue emoji in a message is drawn from the back end's 512 px picture, and a shortcode from the sticker set", async () => {
  const png =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
  const answers = chatAnswers([], [{ ...user("m1", 1, "desktop-chat-ui"), contentText: "smile 😀 :blob:grinning:" }]);
  answers.desktop_fetch_remote_image_data_url = png;
  const { page, context } = await signedIn(answers);
  const log = page.getByRole("log", { name: "Conversation messages" });
  await log.getByRole("img", { name: "grinning" }).waitFor();
  await page.waitForFunction(
    (url) =>
      [...document.querySelectorAll(".tamsu-transcript img.tamsu-emoji-image")].some(
        (image) => image.src === url && !image.hidden,
      ),
    png,
  );
  const asked = await page.evaluate(() =>
    window.__calls.filter((c) => c[0] === "desktop_fetch_remote_image_data_url").map((c) => c[1].url),
  );
  assert.deepEqual([...new Set(asked)], ["https://127.0.0.1/s/e/notoemoji/latest/1f600/512.png"]);
  assert.equal(await log.getByRole("img", { name: "😀" }).textContent(), "");
  await context.close();
});

test("with diagnostics on, a click on a session row is timed until that session's first message shows, and canonical reads are measured", async () => {
  const answers = chatAnswers([{ role: "user", text: "first chat", timestampMs: T }], []);
  const other = { id: "s2", title: "Second", updatedAtMs: T - 1, messageCount: 1 };
  const shown = answers.desktop_chat_state;
  const second = {
    ...shown,
    activeSessionId: "s2",
    sessions: [...shown.sessions, other],
    activeSession: { ...other, messages: [{ role: "user", text: "second chat", timestampMs: T - 1 }] },
  };
  answers.desktop_chat_state = {
    __byArg: "activeSessionId",
    values: { s2: second },
    otherwise: { ...shown, sessions: [...shown.sessions, other] },
  };
  const { page, context } = await signedIn(answers, () => {
    localStorage.setItem("tamsu:performance-diagnostics", "1");
    window.__spans = [];
    window.addEventListener("tamsu:performance-span", (event) => window.__spans.push(event.detail));
  });
  const log = page.getByRole("log", { name: "Conversation messages" });
  await log.getByText("first chat").waitFor();
  await page.locator(".tamsu-rail-row", { hasText: "Second" }).click();
  await log.getByText("second chat").waitFor();
  const timed = await page
    .waitForFunction(() => window.__spans.find((s) => s.name === "session-click-to-first-message"), null, {
      timeout: 10000,
    })
    .then((h) => h.jsonValue());
  assert.deepEqual(timed.metrics, { resultClass: "success", messageCount: 1 });
  assert.ok(timed.durationMs >= 0);
  const names = await page.evaluate(() => window.__spans.map((s) => s.name));
  assert.ok(names.includes("canonical-catalog-ipc") && names.includes("canonical-page-ipc"), names.join(", "));
  await context.close();
});
