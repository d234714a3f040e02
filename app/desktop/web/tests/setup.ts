import "fake-indexeddb/auto";
import { webcrypto } from "node:crypto";
import { afterEach } from "vitest";

// Each test file runs in a context of its own (the vmThreads pool), whose
// jsdom window has no Web Crypto; the page's code needs the real one.
if (!globalThis.crypto?.subtle) Object.defineProperty(globalThis, "crypto", { configurable: true, value: webcrypto });

afterEach(() => {
  localStorage.clear();
  sessionStorage.clear();
});
