// Media figures in chromium with the stand-in desktop (not run by CI): 500
// attachment rows to their first painted rows (opened from the conversation
// list, and with the page starting on them), an emoji search per keystroke
// over catalogues of the generated size, and a 12-megapixel JPEG prepared for
// upload (upright, scaled, encoded).
// TAMSU_WEB_DIST=<built e2e folder> flock /tmp/tamsu-web-ports.lock node bench/mediaBench.mjs
// (a bundle built with VITE_TAMSU_CLOUD_API_BASE=http://127.0.0.1:<port> runs
// with TAMSU_BENCH_CLOUD_PORT=<port>, away from the window flows' ports)
import { build } from "esbuild";
import { createFakeCloud } from "../fakes/fake-cloud.mjs";
import { desktopAnswers, launch, openPage, serveDist } from "../browser/support.mjs";

const T = Date.UTC(2026, 11, 16, 9, 0);
const PNG =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const bundle = await build({
  stdin: {
    contents: 'export * from "./src/emoji/picker.ts"; export * from "./src/media/previewImage.ts";',
    resolveDir: process.cwd(),
    loader: "ts",
  },
  bundle: true,
  write: false,
  format: "iife",
  globalName: "TamsuBench",
  target: "es2022",
});
const code = bundle.outputFiles[0].text;

const cloud = createFakeCloud();
// The fake cloud listens where the bundle was built to find it.
const port = Number(process.env.TAMSU_BENCH_CLOUD_PORT ?? 17081);
await cloud.listen(port);
const signedUp = await (
  await fetch(`http://127.0.0.1:${port}/v1/cloud/auth/signup`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({
      email: "bench@example.test",
      password: "long enough",
      device: { keyAlgorithm: "p256", publicKey: "k", displayName: "d" },
    }),
  })
).json();
const me = {
  token: signedUp.session.token,
  accountId: signedUp.account.accountId,
  expiresAt: signedUp.session.expiresAt,
  deviceId: null,
};
const site = await serveDist();
const browser = await launch();

function rows(n) {
  const out = [];
  for (let i = 0; i < n; i += 1) {
    const kind = i % 3;
    const content =
      kind === 0
        ? {
            attachments: Array.from({ length: 1 + (i % 5) }, (_, k) => ({
              kind: "image",
              name: `p${i}-${k}.png`,
              mimeType: "image/png",
              previewUrl: PNG,
              sizeBytes: 4000,
              widthPixels: 800,
              heightPixels: 600,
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
                  sizeBytes: 120000 + i,
                },
              ],
            }
          : {
              voiceMessage: {
                mediaId: `att_v${i}`,
                mimeType: "audio/mp4",
                durationMs: 4000 + i,
                waveformSamples: [0.2, 0.7, 0.4, 0.9],
              },
            };
    out.push({
      id: `m${i}`,
      sessionId: "s1",
      senderIdentityId: "human:me",
      senderRole: "user",
      messageKind: kind === 2 ? "voice" : "text",
      contentText: "",
      content,
      status: "sent",
      sequenceNum: i + 1,
      createdAtMs: T + i * 1000,
    });
  }
  return out;
}

// The 500-row conversation ("Media") beside a one-row one ("Notes"); `open`
// names the conversation the page starts on.
function conversationAnswers(open) {
  const media = { id: "s1", title: "Media", updatedAtMs: T, messageCount: 500 };
  const notes = { id: "s0", title: "Notes", updatedAtMs: T - 5000, messageCount: 1 };
  const note = {
    id: "n1",
    sessionId: "s0",
    senderIdentityId: "human:me",
    senderRole: "user",
    messageKind: "text",
    contentText: "hello",
    content: {},
    status: "sent",
    sequenceNum: 1,
    createdAtMs: T - 5000,
  };
  const state = (shown) => ({
    activeSessionId: shown.id,
    sessions: [media, notes],
    activeSession: { ...shown, messages: [] },
    localAgent: { label: "Tamsu" },
    slashCommands: [],
  });
  const entry = (s) => ({
    id: s.id,
    kind: "self-agent",
    title: s.title,
    status: "active",
    createdByIdentityId: "human:me",
    createdAtMs: s.updatedAtMs,
    updatedAtMs: s.updatedAtMs,
  });
  return desktopAnswers({
    cloud_session_load: me,
    cloud_account_storage_activate: { accountId: me.accountId, storageRoot: "/tmp/x", requiresReload: false },
    desktop_chat_state: {
      __byArg: "activeSessionId",
      values: { s0: state(notes), s1: state(media) },
      otherwise: state(open === "s1" ? media : notes),
    },
    desktop_canonical_session_catalog: {
      profile: { id: "p", humanIdentityId: "human:me" },
      identities: [{ id: "human:me", kind: "human", displayName: "Me" }],
      sessions: [entry(media), entry(notes)],
      participants: [],
    },
    desktop_canonical_session_messages: {
      __byArg: "sessionId",
      values: { s0: { messages: [note], hasOlder: false }, s1: { messages: rows(500), hasOlder: false } },
      otherwise: null,
    },
  });
}

// From `start` (in the page) to the first painted attachment rows: the timer
// after the frame that draws them (it waits behind the page's other work), and
// the end of that frame (a user-blocking task right after it).
async function firstRows(open, start) {
  const { page, context } = await openPage(browser, `${site.url}?mediaPreview=1`, conversationAnswers(open));
  await page.addInitScript(start);
  await page.addInitScript(() => {
    new MutationObserver((_, observer) => {
      if (window.__asked !== undefined && document.querySelector(".tamsu-attachments, .tamsu-voice")) {
        observer.disconnect();
        requestAnimationFrame(() => {
          if (typeof scheduler !== "undefined")
            scheduler.postTask(() => (window.__framed = performance.now()), { priority: "user-blocking" });
          setTimeout(() => (window.__painted = performance.now()), 0);
        });
      }
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(site.url);
  if (open === "s0") {
    // The page has started and settled on the small conversation; the large one is opened from the list.
    await page.getByLabel("Conversation messages").getByText("hello").waitFor();
    await page.waitForTimeout(2000);
    await page.locator(".tamsu-rail-row", { hasText: "Media" }).click();
  }
  await page.waitForFunction(() => window.__painted !== undefined, null, { timeout: 20000 });
  const { ms, framed } = await page.evaluate(() => ({
    ms: window.__painted - window.__asked,
    framed: (window.__framed ?? window.__painted) - window.__asked,
  }));
  const drawn = await page.locator(".tamsu-attachments, .tamsu-voice").count();
  await context.close();
  return { ms, framed, drawn };
}

// Opening: from the press on the conversation in the list. Starting: from the
// page's read of the conversation's messages while the page itself starts.
const opening = () =>
  document.addEventListener("pointerdown", () => (window.__asked = performance.now()), { capture: true, once: true });
const starting = () => {
  const calls = window.__calls;
  calls.push = function (...entries) {
    if (
      entries[0]?.[0] === "desktop_canonical_session_messages" &&
      entries[0][1]?.sessionId === "s1" &&
      window.__asked === undefined
    )
      window.__asked = performance.now();
    return Array.prototype.push.apply(this, entries);
  };
};
const spread = (xs) =>
  `median ${median(xs).toFixed(1)} ms (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)})`;
for (const [label, open, start, runs] of [
  ["opened from the conversation list", "s0", opening, 11],
  ["the page starting on it", "s1", starting, 5],
]) {
  const paints = [];
  const frames = [];
  let drawn = 0;
  for (let i = 0; i < runs; i += 1) {
    const r = await firstRows(open, start);
    paints.push(r.ms);
    frames.push(r.framed);
    drawn = r.drawn;
  }
  console.log(
    `500 attachment rows (collages, files, voice), ${label}, to the first painted rows over ${runs} runs: ${spread(paints)}, ${drawn} rows drawn; to the end of the frame that draws them ${spread(frames)}`,
  );
}

const { page, context } = await openPage(browser, `${site.url}?mediaPreview=1`, desktopAnswers());
await page.addScriptTag({ content: code });
const search = await page.evaluate(() => {
  const words = [
    "smiling",
    "face",
    "heart",
    "cat",
    "dog",
    "hand",
    "flag",
    "star",
    "fire",
    "tear",
    "joy",
    "wave",
    "sun",
    "moon",
    "food",
    "car",
    "ball",
    "music",
  ];
  const pick = (i, k) => words[(i * 7 + k * 3) % words.length];
  const emoji = Array.from({ length: 881 }, (_, i) => ({
    id: `e${i}`,
    value: String.fromCodePoint(0x1f300 + i),
    name: `${pick(i, 0)} ${pick(i, 1)} ${i}`,
    keywords: [pick(i, 2), pick(i, 3), pick(i, 4)],
    category: "Smileys and emotions",
  }));
  const stickers = Array.from({ length: 547 }, (_, i) => ({
    id: `blob_${pick(i, 5)}_${i}`,
    file: `b${i}.webp`,
    animated: i < 173,
  }));
  const index = new TamsuBench.EmojiIndex({ emoji, stickers });
  const typed = "smiling face heart";
  const times = [];
  for (let round = 0; round < 20; round += 1) {
    for (let n = 1; n <= typed.length; n += 1) {
      const started = performance.now();
      TamsuBench.filterItems(index.noto, typed.slice(0, n));
      TamsuBench.filterItems(index.blob, typed.slice(0, n));
      times.push(performance.now() - started);
    }
  }
  times.sort((a, b) => a - b);
  return { median: times[Math.floor(times.length / 2)], max: times[times.length - 1] };
});
console.log(
  `emoji search over 881 + 547 items, per keystroke: median ${search.median.toFixed(3)} ms, max ${search.max.toFixed(3)} ms`,
);

const prep = await page.evaluate(async () => {
  const canvas = document.createElement("canvas");
  canvas.width = 4000;
  canvas.height = 3000;
  const g = canvas.getContext("2d");
  const gradient = g.createLinearGradient(0, 0, 4000, 3000);
  gradient.addColorStop(0, "#2a6"), gradient.addColorStop(1, "#c52");
  g.fillStyle = gradient;
  g.fillRect(0, 0, 4000, 3000);
  for (let i = 0; i < 400; i += 1) {
    g.fillStyle = `hsl(${i % 360} 70% 50%)`;
    g.fillRect((i * 97) % 4000, (i * 53) % 3000, 120, 80);
  }
  const blob = await new Promise((r) => canvas.toBlob(r, "image/jpeg", 0.9));
  const bytes = new Uint8Array(await blob.arrayBuffer());
  const times = [];
  let url = "";
  for (let i = 0; i < 5; i += 1) {
    const started = performance.now();
    url = await TamsuBench.makePreviewDataUrl(bytes, "image/jpeg");
    times.push(performance.now() - started);
  }
  times.sort((a, b) => a - b);
  return {
    median: times[2],
    max: times[4],
    jpegBytes: bytes.length,
    preview: url?.slice(0, 15),
    previewLength: url?.length ?? 0,
  };
});
console.log(
  `12-megapixel JPEG (${(prep.jpegBytes / 1048576).toFixed(1)} MiB) prepared for upload: median of 5 ${prep.median.toFixed(1)} ms, max ${prep.max.toFixed(1)} ms (${prep.preview}…, ${prep.previewLength} characters)`,
);
await context.close();
await browser.close();
await site.close();
await cloud.close();
