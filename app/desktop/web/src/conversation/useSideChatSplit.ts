// The split between the side chat and the conversation as the side chat's pane uses it.
import type React from "react";
import { useEffect, useRef } from "react";
import { COMPANION_TYPE, dropSide, SPLIT, type SideChatStore } from "../messageActions/sideChatStore";
import { useStore } from "../shared/store";

// The split between the side chat and the conversation: dragged, or moved with the arrow keys; the header
// dragged to the other half moves the side chat there.
export function useSplit(store: SideChatStore, name: string) {
  // The layout changes with the side chat, through its one signal.
  const layout = useStore(store, () => store.getLayout());
  const aside = useRef<HTMLElement>(null);
  const area = () => aside.current?.closest(".tamsu-main")?.getBoundingClientRect() ?? null;
  useEffect(() => {
    const main = aside.current?.closest(".tamsu-main");
    if (!main) return;
    const over = (e: Event) => {
      const d = (e as DragEvent).dataTransfer;
      if (d && [...d.types].includes(COMPANION_TYPE)) e.preventDefault();
    };
    const drop = (e: Event) => {
      const event = e as DragEvent;
      const rect = main.getBoundingClientRect();
      if (!event.dataTransfer || ![...event.dataTransfer.types].includes(COMPANION_TYPE)) return;
      event.preventDefault();
      store.moveTo(dropSide(event.clientX, rect));
    };
    main.addEventListener("dragover", over);
    main.addEventListener("drop", drop);
    return () => {
      main.removeEventListener("dragover", over);
      main.removeEventListener("drop", drop);
    };
  }, [store]);
  const toRatio = (x: number) => {
    const rect = area();
    if (!rect || rect.width <= 0) return;
    store.setRatio(layout.side === "left" ? (x - rect.left) / rect.width : (rect.right - x) / rect.width, rect.width);
  };
  // The separator's props: dragged, or moved with the arrow keys.
  const handleProps: React.HTMLAttributes<HTMLDivElement> = {
    className: "side-chat-split",
    role: "separator",
    tabIndex: 0,
    "aria-orientation": "vertical",
    "aria-label": "Resize side-by-side chats",
    title: "Drag to resize chats",
    "aria-valuemin": SPLIT.min * 100,
    "aria-valuemax": SPLIT.max * 100,
    "aria-valuenow": Math.round(layout.ratio * 100),
    onPointerDown: (e) => {
      e.preventDefault();
      (e.target as HTMLElement).setPointerCapture?.(e.pointerId);
    },
    onPointerMove: (e) => {
      if ((e.target as HTMLElement).hasPointerCapture?.(e.pointerId)) toRatio(e.clientX);
    },
    onKeyDown: (e) => {
      if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
      e.preventDefault();
      const wider = (e.key === "ArrowRight") === (layout.side === "left");
      store.setRatio(layout.ratio + (wider ? SPLIT.step : -SPLIT.step), area()?.width ?? 0);
    },
  };
  const dragHeader = {
    draggable: true,
    title: `Drag to move ${name} left or right`,
    onDragStart: (e: React.DragEvent) => {
      e.dataTransfer.setData(COMPANION_TYPE, name);
      e.dataTransfer.effectAllowed = "move";
    },
  };
  const asideProps = {
    ref: aside,
    className: `side-chat side-chat-${layout.side}`,
    style: { flexBasis: `${layout.ratio * 100}%` },
  };
  return { handleProps, dragHeader, asideProps };
}
