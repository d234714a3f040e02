type TemporalNow = { Now?: { timeZoneId?: () => string } };

/** The device's time zone name, as the engine's date formatters resolve it. */
export function deviceTimeZone(): string {
  // Where the engine has Temporal (the desktop turns it on), its zone is the one local times already read; a
  // formatter made only to ask its zone reads the date-pattern tables too, over a MiB of the page's process.
  const temporal = (globalThis as { Temporal?: TemporalNow }).Temporal;
  if (typeof temporal?.Now?.timeZoneId === "function") return temporal.Now.timeZoneId();
  return Intl.DateTimeFormat().resolvedOptions().timeZone;
}

// The calendar asks for the zone on every render, and reading it costs a
// third of a millisecond in chromium: a reading is reused for a second, so a
// change of zone still shows within one.
// Same for every window: a memo of the system's time zone.
let known: { zone: string; atMs: number } | null = null;

export function localTimeZone(): string {
  const now = Date.now();
  if (known && now >= known.atMs && now - known.atMs < 1000) return known.zone;
  let zone = "UTC";
  try {
    zone = deviceTimeZone();
  } catch {
    // keep UTC
  }
  known = { zone, atMs: now };
  return zone;
}
