// Fails when an import of the interface runs up its floors. floors.json lists
// the floors from the ground up; each names folders of src/, or single files
// that stand above the rest of their folder. A file imports only from its own
// place, from places on lower floors, or from another place of its own floor
// that imports nothing back; type-only imports, `declare module` and import()
// count as imports. The folders, each file counted in its own wherever it is
// placed, import round no circle either. The pairs under "kept" are let
// through, each with its reason; a kept pair that no longer runs up or both
// ways fails too, so the list only shrinks. Prints the places floor by floor
// with what each imports, then the folders with theirs.
//
//   node build/floors.mjs [src-dir]
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const web = fileURLToPath(new URL("..", import.meta.url));
const src = resolve(process.argv[2] ?? join(web, "src"));
const plan = JSON.parse(readFileSync(join(web, "floors.json"), "utf8"));

const floorOf = new Map();
plan.floors.forEach((floor, index) => {
  for (const place of floor.places) floorOf.set(place, index + 1);
});

const files = [];
const collect = (dir) => {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) collect(path);
    else if (/\.tsx?$/.test(name) && !name.endsWith(".d.ts")) files.push(relative(src, path));
  }
};
collect(src);

/** A file's place: the file itself where floors.json places it, else its folder below src/ (or its name at the top). */
const placeOf = (file) => (floorOf.has(file) ? file : file.split("/")[0]);

/** The file of src/ a relative module name of `from` names, or null for one outside src/ or not TypeScript. */
function target(from, name) {
  const path = resolve(src, dirname(from), name);
  for (const candidate of [path, `${path}.ts`, `${path}.tsx`, join(path, "index.ts")]) {
    if (existsSync(candidate) && statSync(candidate).isFile()) {
      const file = relative(src, candidate);
      return file.startsWith("..") ? null : file;
    }
  }
  return null;
}

/** The relative module names a file imports, type-only ones, `declare module` and import() among them. */
function importsOf(file) {
  const names = [];
  const visit = (node) => {
    if (
      (ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) &&
      node.moduleSpecifier &&
      ts.isStringLiteral(node.moduleSpecifier)
    ) {
      names.push(node.moduleSpecifier.text);
    } else if (
      ts.isCallExpression(node) &&
      node.expression.kind === ts.SyntaxKind.ImportKeyword &&
      node.arguments[0] &&
      ts.isStringLiteral(node.arguments[0])
    ) {
      names.push(node.arguments[0].text);
    } else if (
      ts.isImportTypeNode(node) &&
      ts.isLiteralTypeNode(node.argument) &&
      ts.isStringLiteral(node.argument.literal)
    ) {
      names.push(node.argument.literal.text);
    } else if (ts.isModuleDeclaration(node) && ts.isStringLiteral(node.name)) {
      names.push(node.name.text);
    }
    ts.forEachChild(node, visit);
  };
  const path = join(src, file);
  visit(
    ts.createSourceFile(
      path,
      readFileSync(path, "utf8"),
      ts.ScriptTarget.Latest,
      false,
      file.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS,
    ),
  );
  return names.filter((name) => name.startsWith("."));
}

const failures = [];
// place -> place -> the first import that ties them, as "file imports file".
const edges = new Map();
for (const file of files) {
  const from = placeOf(file);
  if (!floorOf.has(from)) failures.push(`${file}: ${from} stands on no floor of floors.json`);
  for (const name of importsOf(file)) {
    const to = target(file, name);
    if (!to || placeOf(to) === from) continue;
    if (!edges.has(from)) edges.set(from, new Map());
    const targets = edges.get(from);
    if (!targets.has(placeOf(to))) targets.set(placeOf(to), `${file} imports ${to}`);
  }
}
for (const place of floorOf.keys()) {
  if (!files.some((file) => placeOf(file) === place)) failures.push(`floors.json places ${place}, which holds no file`);
}

// An upward import is kept as "from -> to", two places of one floor that import each other as "a <-> b".
const kept = new Map(
  (plan.kept ?? []).map((entry) => [
    entry.pair ? [...entry.pair].sort().join(" <-> ") : `${entry.from} -> ${entry.to}`,
    entry.why,
  ]),
);
const needed = new Set();
for (const [from, targets] of edges) {
  for (const [to, via] of targets) {
    if (floorOf.get(to) > floorOf.get(from)) {
      const key = `${from} -> ${to}`;
      if (kept.has(key)) needed.add(key);
      else
        failures.push(
          `${from} (floor ${floorOf.get(from)}) imports ${to} (floor ${floorOf.get(to)}), above it: ${via}`,
        );
    } else if (floorOf.get(to) === floorOf.get(from) && edges.get(to)?.has(from) && from < to) {
      const key = `${from} <-> ${to}`;
      if (kept.has(key)) needed.add(key);
      else failures.push(`${from} and ${to} import each other: ${via}; ${edges.get(to).get(from)}`);
    }
  }
}
for (const key of kept.keys()) {
  if (!needed.has(key)) failures.push(`floors.json keeps ${key}, which no longer runs up or both ways: remove it`);
}

// Places of one floor may import each other's way, but never round a circle.
const sideways = (from) =>
  [...(edges.get(from)?.keys() ?? [])].filter(
    (to) => floorOf.get(to) === floorOf.get(from) && !edges.get(to)?.has(from),
  );
const state = new Map();
const visit = (place, path) => {
  state.set(place, "open");
  for (const next of sideways(place)) {
    if (state.get(next) === "open")
      failures.push(
        `places of floor ${floorOf.get(place)} import each other round a circle: ${[...path.slice(path.indexOf(next)), next].join(" -> ")}`,
      );
    else if (!state.has(next)) visit(next, [...path, next]);
  }
  state.set(place, "done");
};
for (const place of floorOf.keys()) if (!state.has(place)) visit(place, [place]);

// The folders themselves, each file under its folder of src/ wherever floors.json places it, import round no
// circle either: a file that stands above its folder (a registration) still ties the folder's name to what it reads.
const folderOf = (place) => place.split("/")[0];
const folderEdges = new Map();
for (const [from, targets] of edges) {
  for (const [to, via] of targets) {
    if (folderOf(from) === folderOf(to)) continue;
    if (!folderEdges.has(folderOf(from))) folderEdges.set(folderOf(from), new Map());
    const out = folderEdges.get(folderOf(from));
    if (!out.has(folderOf(to))) out.set(folderOf(to), via);
  }
}
// Tarjan's strongly connected components: each of more than one folder is a circle.
const order = new Map();
const low = new Map();
const stack = [];
const circles = [];
const connect = (folder) => {
  order.set(folder, order.size);
  low.set(folder, order.get(folder));
  stack.push(folder);
  for (const next of folderEdges.get(folder)?.keys() ?? []) {
    if (!order.has(next)) {
      connect(next);
      low.set(folder, Math.min(low.get(folder), low.get(next)));
    } else if (stack.includes(next)) low.set(folder, Math.min(low.get(folder), order.get(next)));
  }
  if (low.get(folder) !== order.get(folder)) return;
  const component = [];
  for (let top = stack.pop(); ; top = stack.pop()) {
    component.push(top);
    if (top === folder) break;
  }
  if (component.length > 1) circles.push(component.sort());
};
for (const folder of new Set([...floorOf.keys()].map(folderOf))) if (!order.has(folder)) connect(folder);
for (const circle of circles) {
  const ties = circle.flatMap((from) =>
    [...(folderEdges.get(from) ?? [])].filter(([to]) => circle.includes(to)).map(([, via]) => via),
  );
  failures.push(`folders ${circle.join(", ")} import each other round a circle: ${ties.join("; ")}`);
}

for (let floor = plan.floors.length; floor >= 1; floor--) {
  console.log(`floor ${floor}: ${plan.floors[floor - 1].name}`);
  for (const place of plan.floors[floor - 1].places) {
    const targets = [...(edges.get(place)?.keys() ?? [])].sort();
    console.log(`  ${place} -> ${targets.join(" ") || "(nothing)"}`);
  }
}
console.log("folders:");
for (const folder of [...folderEdges.keys()].sort())
  console.log(`  ${folder} -> ${[...folderEdges.get(folder).keys()].sort().join(" ")}`);
for (const failure of failures) console.error(failure);
if (failures.length) process.exit(1);
console.log(
  `floors: ${files.length} files in ${floorOf.size} places; no import runs up a floor or both ways beyond the ${kept.size} kept, and no folders import each other round a circle`,
);
