// The envelope codec in chromium, which has its own Base64 reader (node 20,
// where the unit tests run, has none): both readers give the same texts and
// refuse the same inputs.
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
let page;
before(async () => {
  out = await mkdtemp(join(tmpdir(), "tamsu-base64-page-"));
  await build({
    root: fileURLToPath(new URL("./pages/base64/", import.meta.url)),
    configFile: false,
    logLevel: "silent",
    build: { outDir: out, emptyOutDir: true, target: "es2022" },
  });
  site = await serveDist(out);
  browser = await launch();
  page = await browser.newPage();
  await page.goto(site.url);
  await page.waitForFunction(() => window.__codec !== undefined);
});
after(async () => {
  await browser?.close();
  await site?.close();
  if (out) await rm(out, { recursive: true, force: true });
});

const b64 = (bytes) => Buffer.from(bytes).toString("base64url");

test("chromium's reader and the script's agree on texts, on malformed UTF-8 and on what is no Base64", async () => {
  assert.equal(await page.evaluate(() => window.__codec.hasNative()), true);
  const texts = [
    "",
    "a",
    "ab",
    "abc",
    "\ufeffmark",
    "é",
    "😀 and 𝄞",
    "\u0000\u007f\u0080\u07ff\u0800\uffff",
    `${"x".repeat(5000)}ü`,
  ];
  const inputs = [
    ...texts.map((t) => ({ text: `p:${b64(Buffer.from(t, "utf8"))}`, from: 2, expected: t })),
    ...[[0xc0, 0xaf], [0xe0, 0x80, 0xaf], [0xed, 0xa0, 0x80], [0xf4, 0x90, 0x80, 0x80], [0x61, 0xe2, 0x82], [0x80]].map(
      (bytes) => ({ text: b64(bytes), from: 0, expected: null }),
    ),
    ...["abcde", "ab+/", "YWJj=", "YQ==", "YW Jj", "YWJj\n", "Y\tWJj", "abé", "=YWJ"].map((text) => ({
      text,
      from: 0,
      expected: null,
    })),
    // The last character's spare bits are not looked at, as in the script.
    { text: "YR", from: 0, expected: "a" },
  ];
  for (const { text, from, expected } of inputs) {
    const got = await page.evaluate(([t, f]) => window.__codec.read(t, f), [text, from]);
    assert.deepEqual(got, { native: expected, script: expected }, JSON.stringify(text.slice(0, 40)));
  }
});

test("chromium's writer and the script's make the same texts, with the prefix in front and without padding", async () => {
  for (const text of ["", "a", "ab", "abc", "😀 ü".repeat(700), "\ud800 lone"]) {
    const encoded = await page.evaluate(([t]) => window.__codec.encode(t, "tamsu-cloud-group:"), [text]);
    const expected = `tamsu-cloud-group:${b64(Buffer.from(text, "utf8"))}`;
    assert.deepEqual(encoded, { native: expected, script: expected }, JSON.stringify(text.slice(0, 20)));
  }
  for (const bytes of [[], [0], [255, 254], [0, 1, 2], [251, 255, 191, 62, 63]]) {
    const encoded = await page.evaluate(([b]) => window.__codec.fromBytes(b), [bytes]);
    assert.deepEqual(encoded, { native: b64(bytes), script: b64(bytes) }, JSON.stringify(bytes));
  }
});

test("group envelopes read in chromium whatever member lists were met before, and are encoded as the script would", async () => {
  const list = [
    { accountId: "acct_a", displayName: "Ada", role: "admin" },
    { accountId: "acct_b", displayName: "Bea", tamsuId: "@123456789" },
  ];
  const json = (groupId, members, id) =>
    JSON.stringify({
      kind: "group-message",
      groupId,
      createdByAccountId: "acct_a",
      actor: { accountId: "acct_a" },
      participants: members,
      message: { id, senderAccountId: "acct_a", text: "hi ü", createdAtMs: 1 },
    });
  const listJson = JSON.stringify(list);
  // The list 0, 1 and 2 bytes further on, the same or changed at its ends or in the middle.
  const jsons = [json("grp_1", list, "m0")];
  for (const groupId of ["grp_1", "grp_12", "grp_123"])
    for (const members of [
      list,
      [{ ...list[0], displayName: "Adb" }, list[1]],
      JSON.parse(listJson.replace("}]", ',"role":"person"}]')),
    ])
      jsons.push(json(groupId, members, `m${jsons.length}`));
  const results = await page.evaluate(([j]) => window.__codec.groups(j), [jsons]);
  for (const [i, r] of results.entries()) {
    assert.notEqual(r.read, "null", jsons[i]);
    assert.equal(r.decoded, r.read, jsons[i]);
    assert.equal(r.encoded, true, jsons[i]);
  }
});
