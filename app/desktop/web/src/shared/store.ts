// The interface's one way of saying that something changed. A `Signal` tells
// its listeners each time it fires (with what happened, for events); a `Store`
// holds a value and tells on each new one; a view follows either through
// `useStore`. Classes that keep richer state fire a signal after each change
// and read as a `Readable` of their snapshot (or of the signal's count).
import { useCallback, useSyncExternalStore } from "react";

export type Unsubscribe = () => void;

/** What a view can follow: the value now, and word of each change. */
export interface Readable<T> {
  getSnapshot(): T;
  subscribe(listener: () => void): Unsubscribe;
}

/** Work that runs only while someone listens (a poll, a socket). */
export interface ListenedHooks {
  /** The first listener came. */
  onFirst?(): void;
  /** The last listener went. */
  onLast?(): void;
}

/**
 * Listeners told each time it fires, with its arguments. Its snapshot is a
 * count of the times it fired, so a view that reads richer state re-renders
 * on each. A listener that goes while others are told is not told; one that
 * comes is told from the next time on.
 */
export class Signal<Args extends unknown[] = []> implements Readable<number> {
  private readonly listeners = new Set<(...args: Args) => void>();
  private version = 0;

  constructor(private readonly hooks: ListenedHooks = {}) {}

  readonly subscribe = (listener: (...args: Args) => void): Unsubscribe => {
    if (this.listeners.has(listener)) return () => this.unsubscribe(listener);
    this.listeners.add(listener);
    if (this.listeners.size === 1) this.hooks.onFirst?.();
    return () => this.unsubscribe(listener);
  };

  readonly getSnapshot = (): number => this.version;

  get listening(): boolean {
    return this.listeners.size > 0;
  }

  notify(...args: Args): void {
    this.version += 1;
    for (const listener of [...this.listeners]) if (this.listeners.has(listener)) listener(...args);
  }

  /** Forgets every listener (the owner is gone), without the last one's hook. */
  clear(): void {
    this.listeners.clear();
  }

  private unsubscribe(listener: (...args: Args) => void) {
    if (this.listeners.delete(listener) && this.listeners.size === 0) this.hooks.onLast?.();
  }
}

/** A value and the listeners told of each new one. */
export class Store<T> implements Readable<T> {
  private readonly changed: Signal<[T]>;

  constructor(
    private value: T,
    hooks?: ListenedHooks,
  ) {
    this.changed = new Signal<[T]>(hooks);
  }

  readonly getSnapshot = (): T => this.value;

  readonly subscribe = (listener: (value: T) => void): Unsubscribe => this.changed.subscribe(listener);

  /** Keeps `next` and tells the listeners, unless it is the value already held. */
  set(next: T): void {
    if (Object.is(next, this.value)) return;
    this.value = next;
    this.changed.notify(next);
  }
}

const nothingToFollow: Readable<null> = { getSnapshot: () => null, subscribe: () => () => {} };

/**
 * The view's copy of a store's value (or of the part `select` picks, which
 * must give the same value again while the store holds the same), re-rendered
 * on each change; null while there is no store.
 */
export function useStore<T>(store: Readable<T>): T;
export function useStore<T>(store: Readable<T> | null | undefined): T | null;
export function useStore<T, S>(store: Readable<T>, select: (value: T) => S): S;
export function useStore<T, S>(store: Readable<T> | null | undefined, select: (value: T) => S): S | null;
export function useStore<T, S>(store: Readable<T> | null | undefined, select?: (value: T) => S): T | S | null {
  const source: Readable<T | null> = store ?? nothingToFollow;
  const subscribe = useCallback((listener: () => void) => source.subscribe(listener), [source]);
  return useSyncExternalStore(subscribe, () => {
    if (!store) return null;
    const value = store.getSnapshot();
    return select ? select(value) : value;
  });
}
