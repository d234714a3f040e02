// node bench/groups/run.mjs: builds the bench page, opens it in chromium
// (with the stub bridge of the browser tests) and prints the figures: three
// fresh pages of the group figures, then three fresh pages of each of the
// platform's own figures for output of the same size (`--quick`: the
// envelope and index figures only).
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { chromium } from "playwright-core";
import { desktopAnswers, openPage, serveDist } from "../../browser/support.mjs";

const root = fileURLToPath(new URL(".", import.meta.url));
const out = await mkdtemp(join(tmpdir(), "tamsu-group-bench-"));
await build({
  root,
  configFile: false,
  logLevel: "silent",
  build: { outDir: out, emptyOutDir: true, target: "es2022" },
});
const site = await serveDist(out);
// A page of this size needs more shared memory than a container gives.
const browser = await chromium.launch({
  executablePath: process.env.TAMSU_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--js-flags=--expose-gc", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
});
const quick = process.argv.includes("--quick");
const pages = [quick ? "?quick" : "", ...(quick ? [] : ["write", "json", "base64"].map((k) => `?floor=${k}`))];
try {
  for (const search of pages) {
    for (let i = 0; i < 3; i += 1) {
      const { page, context } = await openPage(browser, site.url + search, desktopAnswers());
      await page.waitForFunction(() => typeof window.__bench === "function");
      const r = await page.evaluate(() => window.__bench());
      const figures = Object.fromEntries(
        Object.entries(r).map(([k, v]) => [k, typeof v === "number" ? Math.round(v * 10) / 10 : v]),
      );
      console.log(JSON.stringify({ page: search.replace(/^\?(floor=)?/, "") || "groups", ...figures }));
      await context.close();
    }
  }
} finally {
  await browser.close();
  await site.close();
  await rm(out, { recursive: true, force: true });
}
