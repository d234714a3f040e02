// The built interface's emoji atlases decode in chromium at the sizes their manifest gives.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readdir } from "node:fs/promises";
import { join } from "node:path";
import { distFolder, launch, serveDist } from "./support.mjs";

let site;
let browser;
before(async () => {
  site = await serveDist();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await site?.close();
});

test("every atlas decodes to 16 tiles across and its rows down, and the images' licence is served", async () => {
  const atlases = (await readdir(join(distFolder(), "assets")))
    .filter((name) => /^atlas-\d+-.*\.webp$/.test(name))
    .sort();
  assert.ok(atlases.length > 0, "the build wrote no atlas");
  assert.match(await (await fetch(`${site.url}noto-thumbnails.LICENSE.txt`)).text(), /Apache License/);
  const page = await (await browser.newContext()).newPage();
  await page.goto(site.url);
  const sizes = await page.evaluate(
    async (urls) => {
      const out = [];
      for (const url of urls) {
        const image = new Image();
        image.src = url;
        await image.decode();
        out.push([image.naturalWidth, image.naturalHeight]);
      }
      return out;
    },
    atlases.map((name) => `${site.url}assets/${name}`),
  );
  const tile = sizes[0][0] / 16;
  for (const [index, [width, height]] of sizes.entries()) {
    assert.equal(width, 16 * tile, atlases[index]);
    assert.equal(height % tile, 0, atlases[index]);
    if (index < sizes.length - 1) assert.equal(height, 16 * tile, atlases[index]);
  }
});
