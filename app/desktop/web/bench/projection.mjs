// Bundles bench/projection.ts and runs it in chromium, printing what it prints.
// Run: node bench/projection.mjs
import { build } from "vite";
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch } from "../browser/support.mjs";

const out = mkdtempSync(join(tmpdir(), "tamsu-bench-"));
await build({
  configFile: false,
  logLevel: "error",
  build: {
    outDir: out,
    lib: { entry: new URL("./projection.ts", import.meta.url).pathname, formats: ["es"], fileName: "bench" },
  },
});
const script = await readFile(join(out, "bench.js"), "utf8");
rmSync(out, { recursive: true, force: true });
const server = createServer((req, res) => {
  if (req.url === "/bench.js")
    res.writeHead(200, { "content-type": "text/javascript" }).end(`${script}\nconsole.log("bench done");`);
  else
    res
      .writeHead(200, { "content-type": "text/html" })
      .end('<!doctype html><script type="module" src="/bench.js"></script>');
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const browser = await launch();
const page = await browser.newPage();
const done = new Promise((resolve, reject) => {
  page.on("console", (message) => (message.text() === "bench done" ? resolve() : console.log(message.text())));
  page.on("pageerror", reject);
});
await page.goto(`http://127.0.0.1:${server.address().port}/`);
await done;
await browser.close();
server.close();
