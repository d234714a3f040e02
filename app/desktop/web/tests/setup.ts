import "fake-indexeddb/auto";
import { webcrypto } from "node:crypto";
import { afterEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";

// Each test file runs in a context of its own (the vmThreads pool), whose
// jsdom window has no Web Crypto; the page's code needs the real one.
if (!globalThis.crypto?.subtle) Object.defineProperty(globalThis, "crypto", { configurable: true, value: webcrypto });

// The suite runs beside the whole build's tests on every core, where a page's
// first render can outlast Testing Library's 1 s default wait.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => {
  cleanup();
  localStorage.clear();
  sessionStorage.clear();
});
