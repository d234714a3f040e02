// node bench/groups/profile.mjs [--quick]: one run of the group bench page
// under chromium's CPU profiler; prints the functions by self time.
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { chromium } from "playwright-core";
import { desktopAnswers, openPage, serveDist } from "../../browser/support.mjs";

const root = fileURLToPath(new URL(".", import.meta.url));
const out = await mkdtemp(join(tmpdir(), "tamsu-group-profile-"));
await build({ root, configFile: false, logLevel: "silent", build: { outDir: out, emptyOutDir: true, target: "es2022", minify: false } });
const site = await serveDist(out);
const browser = await chromium.launch({ executablePath: process.env.TAMSU_CHROMIUM ?? "/usr/bin/chromium", headless: true, args: ["--js-flags=--expose-gc", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"] });
try {
  const { page, context } = await openPage(browser, site.url + (process.argv.includes("--quick") ? "?quick" : ""), desktopAnswers());
  await page.waitForFunction(() => typeof window.__bench === "function");
  const cdp = await context.newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
  await cdp.send("Profiler.start");
  const r = await page.evaluate(() => window.__bench());
  const { profile } = await cdp.send("Profiler.stop");
  console.log(JSON.stringify(r));
  if (process.env.PROFILE_OUT) await writeFile(process.env.PROFILE_OUT, JSON.stringify(profile));
  const dt = new Map();
  for (let i = 0; i < profile.samples.length; i += 1) dt.set(profile.samples[i], (dt.get(profile.samples[i]) ?? 0) + (profile.timeDeltas[i] ?? 0));
  const self = new Map();
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n);
  const name = (n) => (n ? `${n.callFrame.functionName || "(anon)"}:${n.callFrame.lineNumber + 1}` : "-");
  for (const n of profile.nodes) {
    const key = `${name(n)} < ${name(parent.get(n.id))}`;
    self.set(key, (self.get(key) ?? 0) + (dt.get(n.id) ?? 0) / 1000);
  }
  const total = [...self.values()].reduce((a, b) => a + b, 0);
  console.log(`total ${total.toFixed(0)} ms`);
  for (const [k, v] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 30)) console.log(v.toFixed(1).padStart(8), k);
  await context.close();
} finally {
  await browser.close();
  await site.close();
  await rm(out, { recursive: true, force: true });
}
