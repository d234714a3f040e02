// Labels in the order a base-strength collator of a locale gives them. Opening a
// collator reads the collation tables into the page's process, and the
// provider list is sorted on every start: for plain ASCII labels in the
// English and POSIX orders the comparison is made here with the same result,
// and the collator is only opened for any other label or locale.

type Compare = (a: string, b: string) => number;

// English keeps the root order: spaces, then digits, then letters with case ignored.
const ENGLISH = /^en(?:-[A-Z]{2}|-\d{3})?$/;
const ENGLISH_PLAIN = /^[A-Za-z0-9 ]*$/;
// The POSIX order (the engine's locale when the system's is C) is that of the code points.
const POSIX = "en-US-u-va-posix";
const POSIX_PLAIN = /^[\x20-\x7e]*$/;

function englishWeight(code: number): number {
  if (code === 32) return 0;
  if (code <= 57) return code - 47;
  return code >= 97 ? code - 86 : code - 54;
}

function englishOrder(a: string, b: string): number {
  const shorter = Math.min(a.length, b.length);
  for (let i = 0; i < shorter; i += 1) {
    const wa = englishWeight(a.charCodeAt(i));
    const wb = englishWeight(b.charCodeAt(i));
    if (wa !== wb) return wa < wb ? -1 : 1;
  }
  return Math.sign(a.length - b.length);
}

const posixOrder: Compare = (a, b) => (a === b ? 0 : a < b ? -1 : 1);

/** The base-strength order of `locale` (the page's own when undefined). */
export function labelComparer(locale?: string): Compare {
  let collator: Intl.Collator | null = null;
  const collated: Compare = (a, b) => (collator ??= new Intl.Collator(locale, { sensitivity: "base" })).compare(a, b);
  // The page's locale as the engine resolves it, read from a segmenter: it reads a small break table where a
  // collator or a date formatter reads far larger ones.
  const resolved = locale ?? new Intl.Segmenter().resolvedOptions().locale;
  if (resolved === POSIX)
    return (a, b) => (POSIX_PLAIN.test(a) && POSIX_PLAIN.test(b) ? posixOrder(a, b) : collated(a, b));
  if (ENGLISH.test(resolved))
    return (a, b) => (ENGLISH_PLAIN.test(a) && ENGLISH_PLAIN.test(b) ? englishOrder(a, b) : collated(a, b));
  return collated;
}
