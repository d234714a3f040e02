// node bench/groups/profile.mjs [--quick] [--index]: one run of the group
// bench page under chromium's CPU profiler; prints the functions by self
// time. With --index, a trace of the first group index instead: its time,
// the main thread's processor time in it and what the engine's background
// threads (compiles, sweeping) took of the processor meanwhile.
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { chromium } from "playwright-core";
import { desktopAnswers, openPage, serveDist } from "../../browser/support.mjs";

const root = fileURLToPath(new URL(".", import.meta.url));
const out = await mkdtemp(join(tmpdir(), "tamsu-group-profile-"));
await build({
  root,
  configFile: false,
  logLevel: "silent",
  build: { outDir: out, emptyOutDir: true, target: "es2022", minify: false },
});
const site = await serveDist(out);
const browser = await chromium.launch({
  executablePath: process.env.TAMSU_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--js-flags=--expose-gc", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
});
try {
  const { page, context } = await openPage(
    browser,
    site.url + (process.argv.includes("--quick") ? "?quick" : ""),
    desktopAnswers(),
  );
  await page.waitForFunction(() => typeof window.__bench === "function");
  const cdp = await context.newCDPSession(page);
  if (process.argv.includes("--index")) {
    const events = [];
    cdp.on("Tracing.dataCollected", (e) => events.push(...e.value));
    const done = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
    await cdp.send("Tracing.start", {
      traceConfig: {
        includedCategories: [
          "v8",
          "disabled-by-default-v8.compile",
          "disabled-by-default-v8.gc",
          "blink.user_timing",
          "toplevel",
        ],
      },
      transferMode: "ReportEvents",
    });
    const r = await page.evaluate(() => window.__bench());
    await cdp.send("Tracing.end");
    await done;
    const [start, end] = ["first-index-start", "first-index-end"].map((n) => events.find((e) => e.name === n));
    const busy = new Map();
    for (const e of events) {
      if (
        e.ph !== "X" ||
        !e.tdur ||
        e.pid !== start.pid ||
        e.tid === start.tid ||
        !/^V8\.(\w+Task|GC_\w+)$/.test(e.name)
      )
        continue;
      const overlap = Math.min(e.ts + e.dur, end.ts) - Math.max(e.ts, start.ts);
      if (overlap > 0) busy.set(e.name, (busy.get(e.name) ?? 0) + ((e.tdur / 1000) * overlap) / e.dur);
    }
    console.log(
      JSON.stringify({
        indexFirstMs: r.indexFirstMs,
        windowMs: (end.ts - start.ts) / 1000,
        mainCpuMs: (end.tts - start.tts) / 1000,
      }),
    );
    for (const [name, ms] of [...busy].sort((a, b) => b[1] - a[1])) console.log(ms.toFixed(1).padStart(8), name);
  } else {
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
    await cdp.send("Profiler.start");
    const r = await page.evaluate(() => window.__bench());
    const { profile } = await cdp.send("Profiler.stop");
    console.log(JSON.stringify(r));
    if (process.env.PROFILE_OUT) await writeFile(process.env.PROFILE_OUT, JSON.stringify(profile));
    const dt = new Map();
    for (let i = 0; i < profile.samples.length; i += 1)
      dt.set(profile.samples[i], (dt.get(profile.samples[i]) ?? 0) + (profile.timeDeltas[i] ?? 0));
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
  }
  await context.close();
} finally {
  await browser.close();
  await site.close();
  await rm(out, { recursive: true, force: true });
}
