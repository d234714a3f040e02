// Bundles bench/providersRoutesTasks.ts and runs it in chromium, printing the medians.
// Run: node bench/providersRoutesTasks.mjs
import { build } from "vite";
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch } from "../browser/support.mjs";

const out = mkdtempSync(join(tmpdir(), "tamsu-bench-"));
await build({
  configFile: false,
  logLevel: "error",
  build: {
    outDir: out,
    lib: { entry: new URL("./providersRoutesTasks.ts", import.meta.url).pathname, formats: ["es"], fileName: "bench" },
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
const browser = await launch(["--js-flags=--expose-gc"]);
const page = await browser.newPage();
await page.goto(`http://127.0.0.1:${server.address().port}/`);
await page.waitForFunction(() => typeof window.__bench === "function");
const result = await page.evaluate(() => window.__bench());
console.log(JSON.stringify(result, null, 2));
await browser.close();
server.close();
