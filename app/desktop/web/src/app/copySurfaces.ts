// Selections across copy surfaces of the transcript: a selection over two
// or more lines marks each touched surface as one unified block, with the
// vertical extent of its touched copy blocks.
const SURFACE = "[data-tamsu-copy-surface]";
const BLOCK = '[data-tamsu-copy-block="true"]';
const MARK = "data-tamsu-copy-selection";

function isEditable(node: EventTarget | null): boolean {
  const el = node instanceof Element ? node : null;
  if (!el) return false;
  return !!el.closest("input, textarea, [contenteditable=''], [contenteditable='true']");
}

function clearMarks(doc: Document) {
  for (const el of Array.from(doc.querySelectorAll(`[${MARK}]`))) {
    el.removeAttribute(MARK);
    (el as HTMLElement).style.removeProperty("--app-copy-selection-top");
    (el as HTMLElement).style.removeProperty("--app-copy-selection-height");
  }
}

export function markCopySelection(doc: Document = document) {
  clearMarks(doc);
  const selection = doc.getSelection();
  if (!selection || selection.isCollapsed || selection.rangeCount === 0) return;
  const range = selection.getRangeAt(0);
  const rects = Array.from(range.getClientRects()).filter((r) => r.width > 0 || r.height > 0);
  if (rects.length === 0) return;
  const tops = rects.map((r) => r.top);
  if (Math.max(...tops) - Math.min(...tops) < 2) return;
  for (const surface of Array.from(doc.querySelectorAll<HTMLElement>(SURFACE))) {
    if (!range.intersectsNode(surface)) continue;
    const view = doc.defaultView;
    if (view && view.getComputedStyle(surface).display === "inline") continue;
    const box = surface.getBoundingClientRect();
    const blocks = Array.from(surface.querySelectorAll<HTMLElement>(BLOCK)).filter(
      (b) => b.closest(SURFACE) === surface && range.intersectsNode(b),
    );
    const extents = blocks.length
      ? blocks.map((b) => b.getBoundingClientRect())
      : rects.filter((r) => r.bottom > box.top && r.top < box.bottom);
    if (extents.length === 0) continue;
    const top = Math.min(...extents.map((r) => r.top)) - box.top;
    const bottom = Math.max(...extents.map((r) => r.bottom)) - box.top;
    surface.setAttribute(MARK, "unified");
    surface.style.setProperty("--app-copy-selection-top", `${top}px`);
    surface.style.setProperty("--app-copy-selection-height", `${bottom - top}px`);
  }
}

// Installs the document behaviour once; the returned function removes it.
export function installCopySurfaces(doc: Document = document): () => void {
  const onChange = () => markCopySelection(doc);
  const onDown = (e: MouseEvent) => {
    if (e.button !== 0 || isEditable(e.target)) return;
    const el = e.target instanceof Element ? e.target : null;
    if (!el?.closest(SURFACE)) doc.getSelection()?.removeAllRanges();
  };
  const onKey = (e: KeyboardEvent) => {
    if (!(e.metaKey || e.ctrlKey) || e.key.toLowerCase() !== "a" || e.defaultPrevented) return;
    if (isEditable(e.target)) return;
    const el = e.target instanceof Element ? e.target : null;
    const surface = el?.closest<HTMLElement>('[data-tamsu-copy-surface="document"]');
    e.preventDefault();
    const selection = doc.getSelection();
    if (!selection) return;
    selection.removeAllRanges();
    if (surface) {
      const range = doc.createRange();
      range.selectNodeContents(surface);
      selection.addRange(range);
    }
  };
  doc.addEventListener("selectionchange", onChange);
  doc.defaultView?.addEventListener("resize", onChange);
  doc.addEventListener("mousedown", onDown);
  doc.addEventListener("keydown", onKey);
  return () => {
    doc.removeEventListener("selectionchange", onChange);
    doc.defaultView?.removeEventListener("resize", onChange);
    doc.removeEventListener("mousedown", onDown);
    doc.removeEventListener("keydown", onKey);
    clearMarks(doc);
  };
}
