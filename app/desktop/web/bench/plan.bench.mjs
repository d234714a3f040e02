// planCalendarSync over 1,000 device and 1,000 cloud events in chromium (not
// run by CI): bench/plan.bench.ts bundled and run in a page, its line printed.
// Run: node bench/plan.bench.mjs
import { build } from "vite";
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch } from "../browser/support.mjs";

const out = mkdtempSync(join(tmpdir(), "tamsu-plan-bench-"));
await build({
  configFile: false,
  logLevel: "error",
  build: {
    outDir: out,
    lib: { entry: new URL("./plan.bench.ts", import.meta.url).pathname, formats: ["es"], fileName: "bench" },
  },
});
const script = await readFile(join(out, "bench.js"), "utf8");
const server = createServer((req, res) => {
  if (req.url === "/bench.js") res.writeHead(200, { "content-type": "text/javascript" }).end(script);
  else
    res
      .writeHead(200, { "content-type": "text/html" })
      .end('<!doctype html><script type="module" src="/bench.js"></script>');
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const browser = await launch();
const page = await browser.newPage();
const line = new Promise((resolve) =>
  page.on("console", (m) => m.text().startsWith("planCalendarSync") && resolve(m.text())),
);
await page.goto(`http://127.0.0.1:${server.address().port}/`);
console.log(await line);
await browser.close();
server.close();
