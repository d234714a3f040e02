// A value made of an object and up to four more values stays the same object while they do (compared by
// identity): a long list derived again on each change keeps its unchanged items, and React's memo skips them.
// Kept per key object, so an item goes with the object it was made of. Asked first and stored after, so a
// list of kept items makes no closure per item.
export interface Kept<T> {
  a: unknown;
  b: unknown;
  c: unknown;
  d: unknown;
  value: T;
}

export type KeptCache<K extends object, T> = WeakMap<K, Kept<T>>;

/** The value kept for `key` made of the same values, if any. */
export function kept<K extends object, T>(
  cache: KeptCache<K, T>,
  key: K,
  a: unknown,
  b: unknown,
  c: unknown,
  d: unknown,
): T | undefined {
  const known = cache.get(key);
  return known && known.a === a && known.b === b && known.c === c && known.d === d ? known.value : undefined;
}

export function keepAs<K extends object, T>(
  cache: KeptCache<K, T>,
  key: K,
  a: unknown,
  b: unknown,
  c: unknown,
  d: unknown,
  value: T,
): T {
  cache.set(key, { a, b, c, d, value });
  return value;
}
