// The device's time zone name. Reading it builds a formatter, a third of a
// millisecond in chromium, and the calendar asks on every render: a reading
// is reused for a second, so a change of zone still shows within one.
let known: { zone: string; atMs: number } | null = null;

export function localTimeZone(): string {
  const now = Date.now();
  if (known && now >= known.atMs && now - known.atMs < 1000) return known.zone;
  let zone = "UTC";
  try {
    zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  } catch {
    // keep UTC
  }
  known = { zone, atMs: now };
  return zone;
}
