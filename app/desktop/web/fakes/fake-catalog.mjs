// A fake of the ClawHub community skill catalogue on 127.0.0.1 (plain HTTP,
// as the desktop allows for a loopback catalogue origin) for the window's
// end-to-end tests: search, a skill, one version's file list and security
// verdict, and its files. Control routes: POST /__fake/skill {owner, slug,
// version, displayName, summary, files: {path: text}, security} adds or
// replaces a skill; POST /__fake/file {slug, path, content} changes one file,
// as the catalogue might after a review; GET /__fake/log lists the requests.
import { createServer } from "node:http";

export function createFakeCatalog() {
  const skills = new Map(); // slug -> skill
  const log = [];
  const send = (res, status, body, type = "application/json") => {
    res.writeHead(status, { "content-type": type });
    res.end(typeof body === "string" ? body : JSON.stringify(body));
  };
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const url = new URL(req.url, "http://127.0.0.1");
      const path = url.pathname;
      let data = null;
      try {
        data = chunks.length ? JSON.parse(Buffer.concat(chunks).toString()) : null;
      } catch {
        data = null;
      }
      if (!path.startsWith("/__fake/")) log.push({ method: req.method, path, query: url.search });
      if (req.method === "POST" && path === "/__fake/skill") {
        skills.set(data.slug, {
          version: "1.0.0",
          displayName: data.slug,
          summary: "",
          security: null,
          ...data,
          files: { ...data.files },
        });
        return send(res, 200, { ok: true });
      }
      if (req.method === "POST" && path === "/__fake/file") {
        const skill = skills.get(data?.slug);
        if (!skill) return send(res, 404, { message: "no such skill" });
        skill.files[data.path] = data.content;
        return send(res, 200, { ok: true });
      }
      if (path === "/__fake/log") return send(res, 200, log);
      if (req.method !== "GET") return send(res, 405, { message: "method not allowed" });
      if (path === "/api/v1/search") {
        const q = (url.searchParams.get("q") ?? "").toLowerCase();
        const results = [...skills.values()]
          .filter((s) => [s.slug, s.displayName, s.summary].some((t) => t.toLowerCase().includes(q)))
          .map((s) => ({
            slug: s.slug,
            displayName: s.displayName,
            summary: s.summary,
            version: s.version,
            downloads: 12,
            updatedAt: 1700000000000,
            ownerHandle: s.owner,
          }));
        return send(res, 200, { results });
      }
      const match = /^\/api\/v1\/skills\/([^/]+)(?:\/(versions)\/([^/]+)|\/(file))?$/.exec(path);
      const skill = match ? skills.get(decodeURIComponent(match[1])) : null;
      if (!skill) return send(res, 404, { message: "not found" });
      if (match[2]) {
        if (decodeURIComponent(match[3]) !== skill.version) return send(res, 404, { message: "no such version" });
        const files = Object.entries(skill.files).map(([p, text]) => ({
          path: p,
          size: Buffer.byteLength(text),
          contentType: "text/markdown",
        }));
        return send(res, 200, { version: { version: skill.version, files, security: skill.security } });
      }
      if (match[4]) {
        const text = skill.files[url.searchParams.get("path") ?? ""];
        return text === undefined ? send(res, 404, "") : send(res, 200, text, "text/plain; charset=utf-8");
      }
      return send(res, 200, {
        skill: {
          slug: skill.slug,
          displayName: skill.displayName,
          summary: skill.summary,
          stats: { downloads: 12, stars: 3 },
          updatedAt: 1700000000000,
        },
        latestVersion: { version: skill.version },
        owner: { handle: skill.owner },
      });
    });
  });
  return {
    server,
    listen(port = 0) {
      return new Promise((resolve, reject) => {
        server.once("error", reject);
        server.listen(port, "127.0.0.1", () => resolve(server.address().port));
      });
    },
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const flag = process.argv.indexOf("--port");
  const catalog = createFakeCatalog();
  catalog
    .listen(Number(flag > 0 ? process.argv[flag + 1] : 0))
    .then((p) => console.log(`fake catalog listening on http://127.0.0.1:${p}`));
  for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => catalog.close().then(() => process.exit(0)));
}
