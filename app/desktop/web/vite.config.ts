/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";
import { calendarParserAssets } from "./build/calendarParser";
import { emojiData, emojiDataFolder } from "./build/emojiData";

const emoji = emojiDataFolder();
const OWN_REALM = ["tests/digest/calendarImport.test.ts"];

// The interface is served from the application's own scheme, so every
// address in the page is absolute from "/". The e2e mode builds the second
// bundle for the fake cloud on loopback (its .env.e2e names the origin).
export default defineConfig(({ mode }) => ({
  base: "/",
  plugins: [react(), calendarParserAssets(), emojiData(emoji)],
  // The end-to-end bundle joins the fake cloud's loopback room in place of the media room client.
  resolve: {
    alias: {
      "@tamsu-emoji": emoji,
      "@tamsu-room-client": fileURLToPath(
        new URL(mode === "e2e" ? "./src/calls/loopbackRoom.ts" : "./src/calls/livekitRoom.ts", import.meta.url),
      ),
    },
  },
  envPrefix: "VITE_",
  // The engine keeps every script's text while the page lives, at two bytes a character once one is past
  // Latin-1: a handful of quotes and dashes in the interface's texts doubled the workspace's 1.2 MB of code.
  // Escaped, the same strings are read from one byte a character.
  esbuild: { charset: "ascii" },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: process.env.TAMSU_WEB_OUT_DIR || (mode === "e2e" ? "dist-e2e" : "dist"),
    emptyOutDir: true,
    target: "es2022",
    sourcemap: false,
    // No preload hints for a chunk's imports: the web engine fetched each hinted script again when the import
    // itself asked for it (the entry too, hinted as a lazy chunk's dependency), so every script of the workspace
    // was read twice. The engine's own module loader fetches each import once, all of a chunk's at once.
    modulePreload: false,
    // Each chunk's stylesheet comes with it (the sign-in page reads the entry's alone), linked in the order of
    // its imports, so a feature's rules still follow the window's that they build on.
    cssCodeSplit: true,
    // React goes in the entry's chunk, the one script the sign-in page reads: as a chunk of its own it was asked
    // for once the entry's text was read (the web engine fetched the preload hint again), a second load in a row
    // before anything ran. Other packages go with the chunks that use them (the room client with its import).
  },
  test: {
    environment: "jsdom",
    setupFiles: ["tests/setup.ts"],
    // A development build needs its cloud origin; nothing listens there.
    env: { VITE_TAMSU_CLOUD_API_BASE: "http://127.0.0.1:9" },
    // CI runs these beside the whole suite on every core; work that takes
    // 1–3 s alone outlasted the 5 s default there.
    testTimeout: 20000,
    poolOptions: { threads: { maxThreads: 2, minThreads: 1 }, vmThreads: { maxThreads: 2, minThreads: 1 } },
    // Each file runs in a fresh context of a reused worker: jsdom and the
    // modules load once per worker instead of once per file (about four
    // times faster on two cores). Files whose errors must be of the page's
    // own realm (Node's TextDecoder throws its own) keep a worker each.
    // Only the files that render views (.tsx) load React's DOM and Testing
    // Library in their setup; in every other file that was a quarter of a
    // second of module loading for nothing.
    projects: [
      { extends: true, test: { name: "page", pool: "vmThreads", include: ["tests/**/*.test.ts"], exclude: OWN_REALM } },
      {
        extends: true,
        test: {
          name: "views",
          pool: "vmThreads",
          include: ["tests/**/*.test.tsx"],
          setupFiles: ["tests/setupViews.ts"],
        },
      },
      { extends: true, test: { name: "own-realm", pool: "threads", include: OWN_REALM } },
    ],
  },
}));
