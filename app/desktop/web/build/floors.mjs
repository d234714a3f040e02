// Fails when an import of the interface runs up its floors: every folder of
// src/ stands on one floor of floors.json, and a file imports only from its own
// folder, from folders on lower floors, or from another folder of its own
// floor that imports nothing back. Type-only imports and import() count as
// imports. The pairs listed under "kept" in floors.json are let through, each
// with its reason; a kept pair that no longer imports fails too, so the list
// only shrinks. Prints the folders floor by floor with what each imports.
//
//   node build/floors.mjs [src-dir]
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const web = fileURLToPath(new URL("..", import.meta.url));
const src = resolve(process.argv[2] ?? join(web, "src"));
const plan = JSON.parse(readFileSync(join(web, "floors.json"), "utf8"));

const floorOf = new Map();
plan.floors.forEach((folders, index) => {
  for (const folder of folders) floorOf.set(folder, index + 1);
});

const files = [];
const collect = (dir) => {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) collect(path);
    else if (/\.tsx?$/.test(name) && !name.endsWith(".d.ts")) files.push(path);
  }
};
collect(src);

// A folder is the first folder below src/; a file at the top is a folder of its own.
const folderOf = (path) => relative(src, path).split("/")[0];

/** The relative module names a file imports, type-only ones and import() calls among them. */
function importsOf(path) {
  const names = [];
  const visit = (node) => {
    if ((ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) && node.moduleSpecifier && ts.isStringLiteral(node.moduleSpecifier)) {
      names.push(node.moduleSpecifier.text);
    } else if (ts.isCallExpression(node) && node.expression.kind === ts.SyntaxKind.ImportKeyword && node.arguments[0] && ts.isStringLiteral(node.arguments[0])) {
      names.push(node.arguments[0].text);
    } else if (ts.isImportTypeNode(node) && ts.isLiteralTypeNode(node.argument) && ts.isStringLiteral(node.argument.literal)) {
      names.push(node.argument.literal.text);
    } else if (ts.isModuleDeclaration(node) && ts.isStringLiteral(node.name)) {
      names.push(node.name.text);
    }
    ts.forEachChild(node, visit);
  };
  visit(ts.createSourceFile(path, readFileSync(path, "utf8"), ts.ScriptTarget.Latest, false, path.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS));
  return names.filter((name) => name.startsWith("."));
}

// folder -> folder -> the first import that ties them, as "file imports name".
const edges = new Map();
const failures = [];
for (const path of files) {
  const from = folderOf(path);
  if (!floorOf.has(from)) failures.push(`${relative(src, path)}: its folder ${from} stands on no floor of floors.json`);
  for (const name of importsOf(path)) {
    const to = folderOf(resolve(dirname(path), name));
    if (to === from || to.startsWith("..")) continue;
    if (!edges.has(from)) edges.set(from, new Map());
    const targets = edges.get(from);
    if (!targets.has(to)) targets.set(to, `${relative(src, path)} imports ${name}`);
  }
}
for (const folder of floorOf.keys()) {
  if (!files.some((path) => folderOf(path) === folder)) failures.push(`floors.json names ${folder}, which holds no file`);
}

const kept = new Map((plan.kept ?? []).map((entry) => [`${entry.from}>${entry.to}`, entry.why]));
const seenKept = new Set();
for (const [from, targets] of edges) {
  for (const [to, via] of targets) {
    const fromFloor = floorOf.get(from);
    const toFloor = floorOf.get(to);
    if (fromFloor === undefined || toFloor === undefined) continue;
    const key = `${from}>${to}`;
    let fault = null;
    if (toFloor > fromFloor) fault = `${from} (floor ${fromFloor}) imports ${to} (floor ${toFloor}), above it: ${via}`;
    else if (toFloor === fromFloor && edges.get(to)?.has(from)) fault = `${from} and ${to} import each other: ${via}; ${edges.get(to).get(from)}`;
    if (!fault) continue;
    if (kept.has(key)) seenKept.add(key);
    else failures.push(fault);
  }
}
for (const key of kept.keys()) {
  if (!seenKept.has(key)) failures.push(`floors.json keeps ${key.replace(">", " -> ")}, which no longer runs up or both ways: remove it`);
}

for (let floor = plan.floors.length; floor >= 1; floor--) {
  console.log(`floor ${floor}`);
  for (const folder of plan.floors[floor - 1]) {
    const targets = [...(edges.get(folder)?.keys() ?? [])].sort();
    console.log(`  ${folder} -> ${targets.join(" ") || "(nothing)"}`);
  }
}
for (const failure of failures) console.error(failure);
if (failures.length) process.exit(1);
console.log(`floors: ${files.length} files in ${floorOf.size} folders, no import up a floor or both ways beyond the ${kept.size} kept`);
