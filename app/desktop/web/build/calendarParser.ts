// Serves the published iCalendar parser unbundled beside the calendar file
// adapter: its classic-script build as "/digest/ical.js" (the worker runs it
// before the adapter) and its licence as "/digest/ICAL-LICENSE".
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import type { Plugin } from "vite";

export function calendarParserAssets(): Plugin {
  const root = dirname(dirname(createRequire(import.meta.url).resolve("ical.js")));
  const files = {
    "digest/ical.js": join(root, "dist", "ical.es5.cjs"),
    "digest/ICAL-LICENSE": join(root, "LICENSE"),
  };
  return {
    name: "tamsu-calendar-parser",
    configureServer(server) {
      server.middlewares.use((request, response, next) => {
        const path = Object.entries(files).find(([name]) => request.url === `/${name}`)?.[1];
        if (!path) return next();
        response.setHeader("Content-Type", "text/javascript");
        response.end(readFileSync(path));
      });
    },
    generateBundle() {
      for (const [fileName, path] of Object.entries(files)) {
        this.emitFile({ type: "asset", fileName, source: readFileSync(path) });
      }
    },
  };
}
