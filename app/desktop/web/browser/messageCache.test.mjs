// The browser's copy of the cloud messages, as the workspace keeps it in a
// plain chromium page without the desktop bridge: what arrived is written to
// IndexedDB and shown again right after a reload.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { launch, serveDist } from "./support.mjs";

let out;
let site;
let browser;
before(async () => {
  out = await mkdtemp(join(tmpdir(), "tamsu-cache-page-"));
  await build({
    root: fileURLToPath(new URL("./pages/messageCache/", import.meta.url)),
    configFile: false,
    logLevel: "silent",
    build: { outDir: out, emptyOutDir: true, target: "es2022" },
  });
  site = await serveDist(out);
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await site?.close();
  if (out) await rm(out, { recursive: true, force: true });
});

const ME = "acct_cache_me";
const message = (id, body, sessionId, at) => ({
  messageId: id,
  fromAccountId: ME,
  toAccountId: ME,
  body,
  createdAt: at,
  deliveredAt: at,
  readAt: null,
  direction: "outgoing",
  sessionId,
  conversationId: "conv-self",
  conversationSequence: 0,
});

test("messages received outside the shell are cached per account and shown again after a reload", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(site.url);
  await page.waitForFunction(() => typeof window.__start === "function");
  assert.equal(await page.evaluate(() => "__TAMSU__" in window), false);
  await page.evaluate((me) => window.__start(me), ME);
  await page.evaluate(
    ([me, list]) => window.__receive(me, list),
    [
      ME,
      [
        message("m1", "Plan the trip to Lisbon", "session:trip", "2026-05-01T10:00:00.000Z"),
        message("m2", "And book the hotel", "session:trip", "2026-05-01T10:01:00.000Z"),
      ],
    ],
  );
  assert.deepEqual(await page.evaluate(() => window.__chats()), [
    {
      id: "cloud:conversation:acct_cache_me:agent:session:session%3Atrip",
      name: "Plan the trip to Lisbon",
      texts: ["Plan the trip to Lisbon", "And book the hotel"],
    },
  ]);
  // The write is coalesced for 250 ms; wait until the manifest names the peer.
  // (waitForFunction takes a returned promise as a truthy answer, so the page is asked in turns.)
  const manifestNamesPeer = (me) =>
    page.evaluate(async (me) => {
      const db = await new Promise((resolve, reject) => {
        const r = indexedDB.open("tamsu-cloud-message-cache", 1);
        r.onsuccess = () => resolve(r.result);
        r.onerror = () => reject(r.error);
      });
      const manifest = await new Promise((resolve) => {
        const r = db.transaction("messagesByAccount").objectStore("messagesByAccount").get(`manifest:${me}`);
        r.onsuccess = () => resolve(r.result);
        r.onerror = () => resolve(null);
      });
      db.close();
      return manifest?.peerIds?.includes(me);
    }, me);
  const deadline = Date.now() + 5000;
  while (!(await manifestNamesPeer(ME))) {
    assert.ok(Date.now() < deadline, "the browser cache never named the peer");
    await new Promise((r) => setTimeout(r, 100));
  }

  await page.reload();
  await page.waitForFunction(() => typeof window.__start === "function");
  await page.evaluate((me) => window.__start(me), ME);
  await page.waitForFunction(() => window.__chats().length === 1, null, { timeout: 5000 });
  assert.deepEqual((await page.evaluate(() => window.__chats()))[0].texts, [
    "Plan the trip to Lisbon",
    "And book the hotel",
  ]);
  // Another account sees nothing of it.
  await page.evaluate(() => window.__stop());
  await page.evaluate(() => window.__start("acct_cache_other"));
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await page.evaluate(() => window.__chats()), []);
  await context.close();
});
