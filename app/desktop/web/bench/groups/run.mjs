// node bench/groups/run.mjs: builds the bench page, opens it in chromium
// (with the stub bridge of the browser tests) and prints the figures.
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { chromium } from "playwright-core";
import { desktopAnswers, openPage, serveDist } from "../../browser/support.mjs";

const root = fileURLToPath(new URL(".", import.meta.url));
const out = await mkdtemp(join(tmpdir(), "tamsu-group-bench-"));
await build({ root, configFile: false, logLevel: "silent", build: { outDir: out, emptyOutDir: true, target: "es2022" } });
const site = await serveDist(out);
// A page of this size needs more shared memory than a container gives.
const browser = await chromium.launch({ executablePath: process.env.TAMSU_CHROMIUM ?? "/usr/bin/chromium", headless: true, args: ["--js-flags=--expose-gc", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"] });
try {
  for (let i = 0; i < 3; i += 1) {
    const { page, context } = await openPage(browser, site.url + (process.argv.includes("--quick") ? "?quick" : ""), desktopAnswers());
    await page.waitForFunction(() => typeof window.__bench === "function");
    const r = await page.evaluate(() => window.__bench());
    console.log(JSON.stringify(Object.fromEntries(Object.entries(r).map(([k, v]) => [k, typeof v === "number" ? Math.round(v * 10) / 10 : v]))));
    await context.close();
  }
} finally {
  await browser.close();
  await site.close();
  await rm(out, { recursive: true, force: true });
}
