// The emoji data the build generated from the pinned emoji package (CMake
// names its folder in TAMSU_EMOJI_DIR): "@tamsu-emoji/…" resolves there, the
// atlases go out as "/assets/atlas-N-<hash>.webp" whether or not a module
// uses them yet (their addresses come from "virtual:tamsu-emoji-atlases"),
// and the images' licence is served as "/noto-thumbnails.LICENSE.txt".
// Without the folder the empty set in src/emoji/none stands in.
// The sticker set ("virtual:tamsu-stickers") is made from the same pinned
// package: its still images of smileys and emotions, each served as
// "/assets/blob-emoji/<sha256>/<file>".
import { createHash } from "node:crypto";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";

const ATLASES = "virtual:tamsu-emoji-atlases";
const STICKERS = "virtual:tamsu-stickers";
const EMOJI_PACKAGE = fileURLToPath(new URL("../node_modules/emoji-datasource-google", import.meta.url));

interface StickerFile {
  id: string;
  file: string;
  animated: boolean;
  sizeBytes: number;
  sha256: string;
  bytes: Buffer;
}

const sha256 = (bytes: Buffer | string) => createHash("sha256").update(bytes).digest("hex");

/** The sticker set of the build: the package's smileys and emotions that have an image, by their short names. */
function stickerSet(pkg = EMOJI_PACKAGE): { catalogue: object; files: StickerFile[] } {
  const listing = join(pkg, "emoji.json");
  if (!existsSync(listing))
    return {
      catalogue: { schema: 2, source: null, sourceArchiveSha256: null, license: "Apache-2.0", emoji: [] },
      files: [],
    };
  const text = readFileSync(listing, "utf8");
  const version = (JSON.parse(readFileSync(join(pkg, "package.json"), "utf8")) as { version: string }).version;
  const entries = JSON.parse(text) as Array<{
    short_name: string;
    image: string;
    category: string;
    has_img_google?: boolean;
    sort_order?: number;
  }>;
  const files: StickerFile[] = [];
  for (const e of [...entries].sort((a, b) => (a.sort_order ?? 0) - (b.sort_order ?? 0))) {
    if (e.category !== "Smileys & Emotion" || !e.has_img_google || !/^[A-Za-z0-9_-]+$/.test(e.short_name)) continue;
    const path = join(pkg, "img", "google", "64", e.image);
    if (!existsSync(path)) continue;
    const bytes = readFileSync(path);
    files.push({
      id: e.short_name,
      file: e.image,
      animated: false,
      sizeBytes: bytes.length,
      sha256: sha256(bytes),
      bytes,
    });
  }
  const catalogue = {
    schema: 2,
    source: `emoji-datasource-google@${version}`,
    sourceArchiveSha256: sha256(text),
    license: "Apache-2.0",
    emoji: files.map(({ id, file, animated, sizeBytes, sha256 }) => ({ id, file, animated, sizeBytes, sha256 })),
  };
  return { catalogue, files };
}

const stickerAssetPath = (sha: string, file: string) => `assets/blob-emoji/${sha}/${encodeURIComponent(file)}`;

export function emojiDataFolder(): string {
  const generated = process.env.TAMSU_EMOJI_DIR;
  return generated && existsSync(join(generated, "catalog.json"))
    ? resolve(generated)
    : fileURLToPath(new URL("../src/emoji/none", import.meta.url));
}

export function emojiData(folder: string): Plugin {
  const atlases = readdirSync(folder)
    .filter((name) => /^atlas-\d+\.webp$/.test(name))
    .map((name) => {
      const bytes = readFileSync(join(folder, name));
      const sheet = name.replace(/\.webp$/, "");
      return {
        sheet,
        bytes,
        fileName: `assets/${sheet}-${createHash("sha256").update(bytes).digest("hex").slice(0, 8)}.webp`,
      };
    });
  const licence = join(folder, "LICENSE.txt");
  const stickers = stickerSet();
  return {
    name: "tamsu-emoji-data",
    resolveId: (id) => (id === ATLASES || id === STICKERS ? `\0${id}` : null),
    load(id) {
      if (id === `\0${STICKERS}`) return `export default ${JSON.stringify(stickers.catalogue)};`;
      if (id !== `\0${ATLASES}`) return null;
      return `export default ${JSON.stringify(Object.fromEntries(atlases.map((a) => [a.sheet, `/${a.fileName}`])))};`;
    },
    configureServer(server) {
      server.middlewares.use((request, response, next) => {
        const atlas = atlases.find((a) => request.url === `/${a.fileName}`);
        const sticker = atlas
          ? null
          : stickers.files.find((f) => request.url === `/${stickerAssetPath(f.sha256, f.file)}`);
        if (!atlas && !sticker) return next();
        response.setHeader("Content-Type", atlas ? "image/webp" : "image/png");
        response.end(atlas ? atlas.bytes : sticker!.bytes);
      });
    },
    generateBundle() {
      for (const atlas of atlases) this.emitFile({ type: "asset", fileName: atlas.fileName, source: atlas.bytes });
      for (const f of stickers.files)
        this.emitFile({ type: "asset", fileName: stickerAssetPath(f.sha256, f.file), source: f.bytes });
      if (existsSync(licence))
        this.emitFile({ type: "asset", fileName: "noto-thumbnails.LICENSE.txt", source: readFileSync(licence) });
    },
  };
}
