import { afterEach, beforeEach } from "vitest";

/** jsdom lays nothing out: in each test of the file the transcript's list measures a viewport of 800 pixels. */
export function measuredViewport(): void {
  const sizes = ["offsetHeight", "offsetWidth"].map(
    (key) => [key, Object.getOwnPropertyDescriptor(HTMLElement.prototype, key)] as const,
  );
  beforeEach(() => {
    for (const [key] of sizes)
      Object.defineProperty(HTMLElement.prototype, key, { configurable: true, get: () => 800 });
  });
  afterEach(() => {
    for (const [key, descriptor] of sizes)
      if (descriptor) Object.defineProperty(HTMLElement.prototype, key, descriptor);
  });
}
