// Fails when the shipped interface carries code that only tests reach: a
// file, export, type or class member that knip, run over the production
// entries alone, finds unused. The findings listed in knip.exceptions.json are
// let through until their wiring lands; a listed finding that is gone fails
// too, so the list only shrinks.
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const web = fileURLToPath(new URL("..", import.meta.url));
const run = spawnSync(
  process.execPath,
  ["node_modules/knip/bin/knip.js", "--production", "--reporter", "json", "--no-progress", "--no-exit-code"],
  {
    cwd: web,
    encoding: "utf8",
    maxBuffer: 64 * 1024 * 1024,
  },
);
if (run.status !== 0) {
  process.stderr.write(run.stderr || run.stdout);
  console.error(`knip stopped with status ${run.status}`);
  process.exit(1);
}

const report = JSON.parse(run.stdout);
const found = new Set(report.files ?? []);
for (const issue of report.issues ?? []) {
  for (const kind of ["exports", "types", "nsExports", "nsTypes", "duplicates"]) {
    for (const item of issue[kind] ?? [])
      found.add(`${issue.file}: ${Array.isArray(item) ? item.map((i) => i.name).join(" = ") : item.name}`);
  }
  for (const kind of ["classMembers", "enumMembers"]) {
    for (const [owner, members] of Object.entries(issue[kind] ?? {})) {
      for (const member of members) found.add(`${issue.file}: ${owner}.${member.name}`);
    }
  }
}

const listed = new Map();
for (const [tag, names] of Object.entries(
  JSON.parse(readFileSync(new URL("../knip.exceptions.json", import.meta.url), "utf8")),
)) {
  if (tag.startsWith("//")) continue;
  for (const name of names) listed.set(name, tag);
}

const unused = [...found].filter((name) => !listed.has(name)).sort();
const stale = [...listed.keys()].filter((name) => !found.has(name)).sort();
for (const name of unused) console.error(`only tests reach ${name}`);
for (const name of stale)
  console.error(
    `knip.exceptions.json lists ${name} (${listed.get(name)}), which the shipped code now uses or no longer has: remove the line`,
  );
if (unused.length || stale.length) process.exit(1);
console.log(`knip: nothing unused beyond the ${listed.size} listed exceptions`);
