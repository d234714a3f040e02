// The emoji data the build generated from the pinned emoji package (CMake
// names its folder in TAMSU_EMOJI_DIR): "@tamsu-emoji/…" resolves there, the
// atlases go out as "/assets/atlas-N-<hash>.webp" whether or not a module
// uses them yet (their addresses come from "virtual:tamsu-emoji-atlases"),
// and the images' licence is served as "/noto-thumbnails.LICENSE.txt".
// Without the folder the empty set in src/emoji/none stands in.
import { createHash } from "node:crypto";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";

const ATLASES = "virtual:tamsu-emoji-atlases";

export function emojiDataFolder(): string {
  const generated = process.env.TAMSU_EMOJI_DIR;
  return generated && existsSync(join(generated, "catalog.json")) ? resolve(generated) : fileURLToPath(new URL("../src/emoji/none", import.meta.url));
}

export function emojiData(folder: string): Plugin {
  const atlases = readdirSync(folder)
    .filter((name) => /^atlas-\d+\.webp$/.test(name))
    .map((name) => {
      const bytes = readFileSync(join(folder, name));
      const sheet = name.replace(/\.webp$/, "");
      return { sheet, bytes, fileName: `assets/${sheet}-${createHash("sha256").update(bytes).digest("hex").slice(0, 8)}.webp` };
    });
  const licence = join(folder, "LICENSE.txt");
  return {
    name: "tamsu-emoji-data",
    resolveId: (id) => (id === ATLASES ? `\0${ATLASES}` : null),
    load(id) {
      if (id !== `\0${ATLASES}`) return null;
      return `export default ${JSON.stringify(Object.fromEntries(atlases.map((a) => [a.sheet, `/${a.fileName}`])))};`;
    },
    configureServer(server) {
      server.middlewares.use((request, response, next) => {
        const atlas = atlases.find((a) => request.url === `/${a.fileName}`);
        if (!atlas) return next();
        response.setHeader("Content-Type", "image/webp");
        response.end(atlas.bytes);
      });
    },
    generateBundle() {
      for (const atlas of atlases) this.emitFile({ type: "asset", fileName: atlas.fileName, source: atlas.bytes });
      if (existsSync(licence)) this.emitFile({ type: "asset", fileName: "noto-thumbnails.LICENSE.txt", source: readFileSync(licence) });
    },
  };
}
