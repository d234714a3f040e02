/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { calendarParserAssets } from "./build/calendarParser";
import { emojiData, emojiDataFolder } from "./build/emojiData";

const emoji = emojiDataFolder();

// The interface is served from the application's own scheme, so every
// address in the page is absolute from "/". The e2e mode builds the second
// bundle for the fake cloud on loopback (its .env.e2e names the origin).
export default defineConfig(({ mode }) => ({
  base: "/",
  plugins: [react(), calendarParserAssets(), emojiData(emoji)],
  resolve: { alias: { "@tamsu-emoji": emoji } },
  envPrefix: "VITE_",
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: process.env.TAMSU_WEB_OUT_DIR || (mode === "e2e" ? "dist-e2e" : "dist"),
    emptyOutDir: true,
    target: "es2022",
    sourcemap: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        manualChunks(id) {
          if (id.includes("node_modules")) return "vendor";
          return undefined;
        },
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/setup.ts"],
    // A development build needs its cloud origin; nothing listens there.
    env: { VITE_TAMSU_CLOUD_API_BASE: "http://127.0.0.1:9" },
    pool: "threads",
    poolOptions: { threads: { maxThreads: 2, minThreads: 1 } },
  },
}));
