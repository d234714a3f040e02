// The transcript's list and where it stands: the virtualised rows, following the end, reading older pages near
// the top, jumping to a message and revealing one on request.
import {
  elementScroll,
  observeElementOffset,
  observeElementRect,
  Virtualizer,
  type VirtualItem,
  type VirtualizerOptions,
} from "@tanstack/react-virtual";
import { useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type RefObject } from "react";
import { flushSync } from "react-dom";
import type { TranscriptRow, TurnView } from "../transcript/types";
import { whenIdle } from "../shared/whenIdle";
import { indexOfMessage, jumpStep } from "./messageJump";
import { AT_LATEST_PX, atTail, estimateRowHeight, shouldFollow, stillFollowing, TurnRowKeys } from "./transcriptLayout";

export interface RevealRequest {
  conversationId: string;
  messageId: string | null;
}

type ListInstance = Virtualizer<HTMLDivElement, Element>;
const movesNothing = () => false;
const estimatedEnd = (instance: ListInstance) =>
  Math.max(
    0,
    instance.getTotalSize() -
      (instance.scrollRect?.height || (typeof window === "undefined" ? 800 : window.innerHeight)),
  );

// A scroll event that reports the place the list already stands at changes
// nothing; taken as scrolling, it made the list draw all its rows again at
// once, inside the frame that was to show them. While the list is kept at
// its end (`pinned`), only a scroll to another place is taken, and it ends
// the keeping.
const offsetObserver =
  (pinned: { current: boolean }) => (instance: ListInstance, cb: (offset: number, isScrolling: boolean) => void) =>
    observeElementOffset(instance, (offset, isScrolling) => {
      const moved = Math.abs(offset - (instance.scrollOffset ?? 0)) >= 1;
      if (!moved && isScrolling) return;
      if (pinned.current) {
        if (!isScrolling) return;
        pinned.current = false;
        instance.shouldAdjustScrollPositionOnItemSizeChange = undefined;
      }
      cb(offset, isScrolling);
    });

// The list's own measuring state, as @tanstack/virtual-core 3 keeps it.
interface MeasuringState {
  itemSizeCache: Map<VirtualItem["key"], number>;
  pendingMeasuredCacheIndexes: number[];
  scrollAdjustments: number;
  getScrollOffset(): number;
  notify(sync: boolean): void;
  _scrollToOffset(offset: number, options: { adjustments?: number; behavior?: ScrollBehavior }): void;
  getMeasurementOptions(): unknown;
}

// What the list reads the measured sizes through: a new one each time sizes changed, which is how the list tells
// that they did, over the one table.
class SizeTable {
  constructor(private readonly table: Map<VirtualItem["key"], number>) {}
  get(key: VirtualItem["key"]) {
    return this.table.get(key);
  }
  set(key: VirtualItem["key"], size: number) {
    this.table.set(key, size);
    return this;
  }
  clear() {
    this.table.clear();
  }
}

// Each row measured anew used to copy the list's whole table of measured
// sizes, the only way the list tells that sizes changed: reading a long
// chat up measured a thousand rows so, a copy of up to a thousand entries
// each, the most garbage the page made. Sizes now go into the table itself
// and the list reads it through a new view once when it next reads it, once
// for all the rows measured together. The rest is the list's own step,
// unchanged.
function measureWithoutCopies(instance: ListInstance): void {
  const state = instance as unknown as MeasuringState;
  const own = ["notify", "_scrollToOffset", "getScrollOffset"] as const;
  if (
    !(state.itemSizeCache instanceof Map) ||
    !Array.isArray(state.pendingMeasuredCacheIndexes) ||
    own.some((name) => typeof state[name] !== "function")
  )
    return;
  let table = state.itemSizeCache;
  let view = new SizeTable(table);
  let changed = false;
  Object.defineProperty(instance, "itemSizeCache", {
    configurable: true,
    get: () => {
      if (changed) {
        view = new SizeTable(table);
        changed = false;
      }
      return view;
    },
    set: (next: Map<VirtualItem["key"], number>) => {
      table = next;
      view = new SizeTable(table);
      changed = false;
    },
  });
  instance.resizeItem = (index, size) => {
    const item = instance.measurementsCache[index];
    if (!item) return;
    const delta = size - (table.get(item.key) ?? item.size);
    if (delta === 0) return;
    const adjust = instance.shouldAdjustScrollPositionOnItemSizeChange
      ? instance.shouldAdjustScrollPositionOnItemSizeChange(item, delta, instance)
      : item.start < state.getScrollOffset() + state.scrollAdjustments;
    if (adjust)
      state._scrollToOffset(state.getScrollOffset(), {
        adjustments: (state.scrollAdjustments += delta),
        behavior: undefined,
      });
    state.pendingMeasuredCacheIndexes.push(item.index);
    table.set(item.key, size);
    changed = true;
    state.notify(false);
  };
}

// A change of the rows placed every row of the list again, a thousand new
// places in a long chat a few times for each message sent: the rows before
// the first one that changed (the same row with the same key) keep their
// places, as the rows before one measured anew do. Called once the list has
// its options for the rows.
function placeFromFirstChange(
  instance: ListInstance,
  rows: readonly TranscriptRow[],
  placed: { rows: readonly TranscriptRow[] },
): void {
  const before = placed.rows;
  if (before === rows) return;
  placed.rows = rows;
  const state = instance as unknown as MeasuringState;
  if (
    typeof state.getMeasurementOptions !== "function" ||
    !Array.isArray(state.pendingMeasuredCacheIndexes) ||
    !Array.isArray(instance.measurementsCache)
  )
    return;
  const waiting = state.pendingMeasuredCacheIndexes;
  // The list forgets what it was to place again once its options changed, and then places every row.
  state.getMeasurementOptions();
  if (state.pendingMeasuredCacheIndexes === waiting) return;
  const placedItems = instance.measurementsCache;
  const keyOf = instance.options.getItemKey;
  const limit = Math.min(before.length, rows.length, placedItems.length);
  let from = 0;
  while (from < limit && rows[from] === before[from] && placedItems[from].key === keyOf(from)) from += 1;
  for (const index of waiting) from = Math.min(from, index);
  state.pendingMeasuredCacheIndexes.push(from);
}

// A conversation's first frame draws the rows in view and two beyond; the
// wide margin that keeps scrolling smooth is drawn once the page is idle.
const FIRST_OVERSCAN = 2;
const OVERSCAN = 12;

// The list's changes (a scroll step to other rows, a row measured anew) draw the transcript's list alone, not the
// page around it: the page holds the list, the list component listens. A change while no list is drawn (the
// page shows another destination, or the placeholders) is drawn once one is.
class ListChanges {
  private listener: ((sync: boolean) => void) | null = null;
  private missed = false;
  emit(sync: boolean) {
    if (this.listener) this.listener(sync);
    else this.missed = true;
  }
  drawn() {
    this.missed = false;
  }
  listen(listener: (sync: boolean) => void): () => void {
    this.listener = listener;
    if (this.missed) {
      this.missed = false;
      listener(false);
    }
    return () => {
      if (this.listener === listener) this.listener = null;
    };
  }
}

// The list made as @tanstack/react-virtual's own hook makes it, but its changes go to `changes` instead of drawing
// the component that holds it.
function useListInstance(
  options: Omit<VirtualizerOptions<HTMLDivElement, Element>, "observeElementRect" | "scrollToFn" | "onChange">,
  changes: ListChanges,
): ListInstance {
  const resolved: VirtualizerOptions<HTMLDivElement, Element> = {
    observeElementRect,
    scrollToFn: elementScroll,
    ...options,
    onChange: (_instance, sync) => changes.emit(sync),
  };
  const [instance] = useState(() => new Virtualizer(resolved));
  instance.setOptions(resolved);
  useLayoutEffect(() => instance._didMount(), [instance]);
  // Drops the scroller's observers once the list is no longer drawn.
  useLayoutEffect(() => instance._willUpdate());
  return instance;
}

/** What the transcript's list component draws from and keeps standing: made by useTranscriptScroll, drawn through useTranscriptListDraw. */
export interface TranscriptListHandle {
  virtualizer: ListInstance;
  scroller: RefObject<HTMLDivElement | null>;
  changes: ListChanges;
  pinned: RefObject<boolean>;
  following: RefObject<boolean>;
  distance: RefObject<number>;
  standAtEnd: () => void;
  scrollToEnd: () => void;
  onScroll: () => void;
  onWheel: (deltaY: number) => void;
}

export interface TranscriptScrollInput {
  conversationId: string;
  rows: TranscriptRow[];
  liveTurn: TurnView | null;
  // Rows that open with a time separator (drawn taller).
  separators: ReadonlySet<number>;
  hasOlder?: boolean;
  onLoadOlder?: () => Promise<boolean>;
  reveal?: RevealRequest | null;
  onRevealed?: () => void;
  onAtLatest?: (atLatest: boolean) => void;
}

export function useTranscriptScroll(input: TranscriptScrollInput) {
  const { conversationId, rows, liveTurn, separators } = input;
  const scroller = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const pinned = useRef(false);
  const observeOffset = useMemo(() => offsetObserver(pinned), []);
  const distance = useRef(0);
  const [atEnd, setAtEnd] = useState(true);
  const [highlighted, setHighlighted] = useState<string | null>(null);
  useEffect(() => {
    if (!highlighted) return;
    const timer = setTimeout(() => setHighlighted(null), 1500);
    return () => clearTimeout(timer);
  }, [highlighted]);

  // The same key function while the rows stay: a new one makes the list
  // estimate every row's place again on each render.
  const turnKeys = useRef(new TurnRowKeys());
  const keyedFor = useRef<string | null>(null);
  if (keyedFor.current !== conversationId) {
    keyedFor.current = conversationId;
    turnKeys.current = new TurnRowKeys();
  }
  turnKeys.current.note(liveTurn);
  const keys = useMemo(() => turnKeys.current.keysOf(rows), [rows]);
  const getItemKey = useCallback((index: number) => keys[index], [keys]);
  const [widenedFor, setWidenedFor] = useState<string | null>(null);
  const widened = widenedFor === conversationId;
  const hasRows = rows.length > 0;
  useEffect(() => {
    if (widened || !hasRows) return;
    const id = conversationId;
    return whenIdle(() => setWidenedFor(id));
  }, [widened, hasRows, conversationId]);
  const changes = useMemo(() => new ListChanges(), []);
  const virtualizer = useListInstance(
    {
      count: rows.length,
      getScrollElement: () => scroller.current,
      estimateSize: (index) => estimateRowHeight(rows[index], separators.has(index)),
      overscan: widened ? OVERSCAN : FIRST_OVERSCAN,
      // Rows draw on the first frame, before the list has been measured.
      initialRect: { width: 0, height: typeof window === "undefined" ? 800 : window.innerHeight },
      getItemKey,
      observeElementOffset: observeOffset,
    },
    changes,
  );
  const measuring = useRef<ListInstance | null>(null);
  if (measuring.current !== virtualizer) {
    measuring.current = virtualizer;
    measureWithoutCopies(virtualizer);
  }
  const placed = useRef<{ rows: readonly TranscriptRow[] }>({ rows: [] });
  placeFromFirstChange(virtualizer, rows, placed.current);
  const pin = useCallback(
    (on: boolean) => {
      pinned.current = on;
      virtualizer.shouldAdjustScrollPositionOnItemSizeChange = on ? movesNothing : undefined;
    },
    [virtualizer],
  );
  const standAtEnd = useCallback(() => {
    const element = scroller.current;
    if (!element) return;
    // A list not laid out (hidden) stays until it is: its height then changes.
    if (element.clientHeight === 0) return;
    const end = element.scrollHeight - element.clientHeight;
    if (Math.abs(element.scrollTop - end) >= 1) element.scrollTop = end;
    const standing = element.scrollTop;
    if (virtualizer.scrollOffset === standing) return;
    const before = virtualizer.range;
    virtualizer.scrollOffset = standing;
    const after = virtualizer.calculateRange();
    if (before?.startIndex !== after?.startIndex || before?.endIndex !== after?.endIndex) changes.emit(false);
  }, [virtualizer, changes]);
  // Rows that appear start at their estimated end, where following puts
  // them: drawn from the top first, the first rows were mounted only to be
  // dropped when the list scrolled to its end.
  const hadRows = useRef(false);
  if (!hadRows.current && rows.length > 0 && following.current) {
    pin(true);
    // Only a document that is laid out can be scrolled to where the guess puts the end.
    if (typeof document !== "undefined" && document.documentElement.clientHeight > 0)
      virtualizer.scrollOffset = estimatedEnd(virtualizer);
  }
  hadRows.current = rows.length > 0;

  const scrollToEnd = useCallback(() => {
    pin(true);
    standAtEnd();
  }, [pin, standAtEnd]);

  useEffect(() => {
    following.current = true;
    scrollToEnd();
    // Switching conversation scrolls to its end.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [conversationId]);

  // Near the top the next older page is read; the rows in view keep their place while it is inserted above.
  const olderAnchor = useRef<{ fromEnd: number; first: string | undefined } | null>(null);
  const loadingOlder = useRef(false);
  // The list's handlers stay the same functions from draw to draw and read what the page was given last.
  const latest = useRef(input);
  latest.current = input;
  const loadOlderIfNear = useCallback(() => {
    const element = scroller.current;
    const { hasOlder, onLoadOlder, rows } = latest.current;
    if (!element || !hasOlder || !onLoadOlder || loadingOlder.current) return;
    if (element.scrollTop > Math.max(320, 2 * element.clientHeight)) return;
    loadingOlder.current = true;
    olderAnchor.current = { fromEnd: element.scrollHeight - element.scrollTop, first: rows[0]?.id };
    void onLoadOlder().finally(() => {
      loadingOlder.current = false;
    });
  }, []);
  useLayoutEffect(() => {
    const element = scroller.current;
    const anchor = olderAnchor.current;
    // Applied once older rows stand above the first one of before.
    if (!element || !anchor || rows[0]?.id === anchor.first) return;
    element.scrollTop = element.scrollHeight - anchor.fromEnd;
    olderAnchor.current = null;
  }, [rows]);

  // Jumping to a message: once it stands among the rows it is scrolled into view and highlighted;
  // until then older pages are read, one at a time, while there are any and each one adds rows.
  const jump = useRef<{ ids: string[]; loading: boolean; stalled: boolean } | null>(null);
  const [jumpTick, setJumpTick] = useState(0);
  const [jumpMissing, setJumpMissing] = useState(false);
  const jumpTo = useCallback(
    (ids: string[]) => {
      // The view leaves the end: pages read meanwhile must not pull it back there.
      following.current = false;
      pin(false);
      jump.current = { ids, loading: false, stalled: false };
      setJumpMissing(false);
      setJumpTick((tick) => tick + 1);
    },
    [pin],
  );
  useEffect(() => {
    jump.current = null;
    setJumpMissing(false);
  }, [conversationId]);
  const hasOlder = Boolean(input.hasOlder);
  const loadOlder = input.onLoadOlder;
  useEffect(() => {
    const pending = jump.current;
    if (!pending || pending.loading) return;
    const step = jumpStep(rows, pending.ids, { hasOlder, canLoad: Boolean(loadOlder), stalled: pending.stalled });
    if (step.kind === "found") {
      jump.current = null;
      following.current = false;
      virtualizer.scrollToIndex(step.index, { align: "center" });
      setHighlighted(rows[step.index].id ?? null);
    } else if (step.kind === "missing") {
      jump.current = null;
      setJumpMissing(true);
    } else {
      pending.loading = true;
      const element = scroller.current;
      if (element) olderAnchor.current = { fromEnd: element.scrollHeight - element.scrollTop, first: rows[0]?.id };
      void loadOlder!()
        .then(
          (added) => (pending.stalled = !added),
          () => (pending.stalled = true),
        )
        .finally(() => {
          pending.loading = false;
          if (jump.current === pending) setJumpTick((tick) => tick + 1);
        });
    }
  }, [rows, hasOlder, loadOlder, jumpTick, virtualizer]);

  // A reveal stands the message's row at the bottom of the view, or the list at its end when the
  // row is the last one or not among the rows; a request for another conversation is dropped.
  const reveal = input.reveal;
  const onRevealed = input.onRevealed;
  useEffect(() => {
    if (!reveal) return;
    onRevealed?.();
    if (reveal.conversationId !== conversationId) return;
    const index = indexOfMessage(rows, reveal.messageId ? [reveal.messageId] : []);
    if (index < 0 || index === rows.length - 1) {
      scrollToEnd();
      return;
    }
    following.current = false;
    pin(false);
    virtualizer.scrollToIndex(index, { align: "end" });
    // Only a new request scrolls; rows arriving later do not repeat it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [reveal]);

  // Whether the end is in view changes the page (its go-to-latest button), not each scroll step.
  const shownAtEnd = useRef(atEnd);
  const onScroll = useCallback(() => {
    loadOlderIfNear();
    const element = scroller.current;
    if (!element) return;
    const gap = element.scrollHeight - element.scrollTop - element.clientHeight;
    distance.current = gap;
    following.current = stillFollowing(following.current, gap);
    const tail = atTail(gap);
    if (shownAtEnd.current !== tail) {
      shownAtEnd.current = tail;
      setAtEnd(tail);
    }
    latest.current.onAtLatest?.(gap <= AT_LATEST_PX);
  }, [loadOlderIfNear]);

  // Scrolling up by the wheel leaves the end at once, and may read older pages.
  const onWheel = useCallback(
    (deltaY: number) => {
      if (deltaY >= 0) return;
      following.current = false;
      pin(false);
      loadOlderIfNear();
    },
    [pin, loadOlderIfNear],
  );

  const goToLatest = () => {
    following.current = true;
    scrollToEnd();
  };

  const list = useMemo<TranscriptListHandle>(
    () => ({ virtualizer, scroller, changes, pinned, following, distance, standAtEnd, scrollToEnd, onScroll, onWheel }),
    [virtualizer, changes, standAtEnd, scrollToEnd, onScroll, onWheel],
  );
  return { list, atEnd, goToLatest, jumpTo, jumpMissing, highlighted };
}

/**
 * Draws the list's changes in the component that calls it (the transcript's list), and keeps the list standing:
 * kept at its end, it stands where the end is after every change of its rows or their measured sizes, and
 * scrolls nothing itself when a row is measured anew (each such scroll used to come back as a scroll event and
 * draw the rows again, a frame later each time).
 */
export function useTranscriptListDraw(list: TranscriptListHandle, rows: TranscriptRow[]) {
  const { virtualizer, scroller, changes, pinned, following, distance, standAtEnd, scrollToEnd } = list;
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  changes.drawn();
  useLayoutEffect(() => changes.listen((sync) => (sync ? flushSync(redraw) : redraw())), [changes]);
  // The scroller is this component's: the list observes it from its first draw on.
  useLayoutEffect(() => virtualizer._willUpdate());
  const totalSize = virtualizer.getTotalSize();
  const viewHeight = virtualizer.scrollRect?.height ?? 0;
  useLayoutEffect(() => {
    if (pinned.current) standAtEnd();
  }, [rows, totalSize, viewHeight, pinned, standAtEnd]);

  // Not kept at its end (a scroll of a few pixels ended the keeping), a following list still goes back
  // to its end when its rows or their measured sizes change: a picture drawn late makes its row taller.
  useLayoutEffect(() => {
    const element = scroller.current;
    if (!element || pinned.current) return;
    const before = distance.current;
    const now = element.scrollHeight - element.scrollTop - element.clientHeight;
    const newestOwn = Boolean(rows[rows.length - 1]?.isOwnMessage);
    if (shouldFollow(following.current, newestOwn, before, now)) scrollToEnd();
  }, [rows, totalSize, viewHeight, scroller, pinned, distance, following, scrollToEnd]);
  return virtualizer;
}
