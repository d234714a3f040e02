// Each list of the Factory's rail and library comes back where it was scrolled to.
import { useCallback, useRef, type UIEvent } from "react";

export type ListScroll = { ref(list: HTMLElement | null): void; onScroll(event: UIEvent<HTMLElement>): void };

export function useListScroll(): (key: string) => ListScroll {
  const positions = useRef(new Map<string, number>());
  const handlers = useRef(new Map<string, ListScroll>());
  return useCallback((key: string) => {
    let handler = handlers.current.get(key);
    if (!handler) {
      handler = {
        ref: (list) => {
          if (list) list.scrollTop = positions.current.get(key) ?? 0;
        },
        onScroll: (event) => void positions.current.set(key, event.currentTarget.scrollTop),
      };
      handlers.current.set(key, handler);
    }
    return handler;
  }, []);
}
