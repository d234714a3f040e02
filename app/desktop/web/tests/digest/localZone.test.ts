import { afterEach, describe, expect, it, vi } from "vitest";
import { deviceTimeZone } from "../../src/digest/localZone";

describe("deviceTimeZone", () => {
  afterEach(() => vi.unstubAllGlobals());
  const formatters = (): string => Intl.DateTimeFormat().resolvedOptions().timeZone;

  it.each([
    ["Temporal names the zone", { Now: { timeZoneId: () => "Pacific/Chatham" } }, (): string => "Pacific/Chatham"],
    ["no Temporal", undefined, formatters],
    ["a Temporal without the current zone", { Now: {} }, formatters],
  ])("with %s, gives the zone the engine resolves", (_, temporal, expected) => {
    vi.stubGlobal("Temporal", temporal);
    expect(deviceTimeZone()).toBe(expected());
  });
});
