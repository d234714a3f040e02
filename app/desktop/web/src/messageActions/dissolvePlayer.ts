// Plays the dissolve of a deleted transcript row on a canvas over the window:
// the row is copied into an SVG image, drawn coarse, swept away from top to
// bottom and scattered as particles, while the rows below slide into place.
import { buildParticles, DISSOLVE_MS, particleAt, REDUCED_MOTION_FADE_MS, sweepEdge, type Rect } from "./dissolve";

export interface DissolveEffect {
  played: Promise<void>;
  cancel: () => void;
}

const ROW_SELECTOR = "[data-message-key]";

function rowElement(key: string): HTMLElement | null {
  for (const el of document.querySelectorAll<HTMLElement>(ROW_SELECTOR)) if (el.dataset.messageKey === key) return el;
  return null;
}

// The bubble anchors, avatars and meta lines of the row, clipped to it, in row coordinates.
function shapesOf(row: HTMLElement, box: DOMRect): Rect[] {
  const parts = row.querySelectorAll<HTMLElement>(
    ".tamsu-bubble, .tamsu-row-agent, .tamsu-row-system, .tamsu-avatar, footer, header",
  );
  const out: Rect[] = [];
  for (const part of parts) {
    const r = part.getBoundingClientRect();
    const x = Math.max(r.left, box.left);
    const y = Math.max(r.top, box.top);
    const w = Math.min(r.right, box.right) - x;
    const h = Math.min(r.bottom, box.bottom) - y;
    if (w > 0 && h > 0) out.push({ x: x - box.left, y: y - box.top, width: w, height: h });
  }
  return out.length ? out : [{ x: 0, y: 0, width: box.width, height: box.height }];
}

function inlineStyles(source: Element, copy: Element) {
  if (copy instanceof HTMLElement || copy instanceof SVGElement) {
    const computed = getComputedStyle(source);
    let text = "";
    for (let i = 0; i < computed.length; i += 1) {
      const name = computed[i];
      text += `${name}:${computed.getPropertyValue(name)};`;
    }
    copy.setAttribute("style", `${text}animation:none;transition:none;`);
    copy.removeAttribute("id");
  }
  const a = source.children;
  const b = copy.children;
  for (let i = 0; i < a.length && i < b.length; i += 1) inlineStyles(a[i], b[i]);
}

async function inlineImages(copy: HTMLElement) {
  for (const img of copy.querySelectorAll("img")) {
    try {
      const blob = await (await fetch(img.src)).blob();
      img.src = await new Promise<string>((resolve, reject) => {
        const reader = new FileReader();
        reader.onload = () => resolve(String(reader.result));
        reader.onerror = () => reject(new Error("Could not encode the message image."));
        reader.readAsDataURL(blob);
      });
    } catch {
      // an image that cannot be fetched keeps its address
    }
  }
}

async function rasterOf(row: HTMLElement, width: number, height: number): Promise<HTMLCanvasElement> {
  const copy = row.cloneNode(true) as HTMLElement;
  inlineStyles(row, copy);
  copy.setAttribute("aria-hidden", "true");
  copy.style.width = `${width}px`;
  copy.style.height = `${height}px`;
  copy.style.transform = "none";
  copy.style.position = "static";
  await inlineImages(copy);
  const w = Math.max(1, Math.ceil(width));
  const h = Math.max(1, Math.ceil(height));
  copy.setAttribute("xmlns", "http://www.w3.org/1999/xhtml");
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}"><foreignObject width="100%" height="100%">${new XMLSerializer().serializeToString(copy)}</foreignObject></svg>`;
  const image = new Image();
  image.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
  await image.decode();
  const half = document.createElement("canvas");
  half.width = Math.max(1, Math.ceil(w / 2));
  half.height = Math.max(1, Math.ceil(h / 2));
  const small = half.getContext("2d");
  if (!small) throw new Error("Message particle mask is unavailable.");
  small.drawImage(image, 0, 0, half.width, half.height);
  const full = document.createElement("canvas");
  full.width = w;
  full.height = h;
  const big = full.getContext("2d");
  if (!big) throw new Error("Message particle mask is unavailable.");
  big.imageSmoothingEnabled = false;
  big.drawImage(half, 0, 0, w, h);
  return full;
}

const prefersReducedMotion = () =>
  typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;

/**
 * Prepares the row's effect before it leaves the page and starts it; null
 * when the row is not on the page or has no size. A failure of preparation
 * only means no effect.
 */
export function dissolveRow(key: string): DissolveEffect | null {
  const row = rowElement(key);
  if (!row) return null;
  const box = row.getBoundingClientRect();
  if (box.width === 0 || box.height === 0) return null;
  const shapes = shapesOf(row, box);
  const tops = new Map<HTMLElement, number>();
  for (const el of document.querySelectorAll<HTMLElement>(ROW_SELECTOR))
    if (el !== row) tops.set(el, el.getBoundingClientRect().top);
  let cancelled = false;
  let overlay: HTMLCanvasElement | null = null;
  let frame = 0;
  const slides: Animation[] = [];
  const stop = () => {
    cancelAnimationFrame(frame);
    overlay?.remove();
    overlay = null;
    for (const s of slides) s.cancel();
  };
  const raster = rasterOf(row, box.width, box.height);
  const played = raster.then(
    (image) =>
      new Promise<void>((resolve) => {
        if (cancelled) return resolve();
        const dpr = window.devicePixelRatio || 1;
        overlay = document.createElement("canvas");
        overlay.className = "message-dissolve";
        overlay.setAttribute("aria-hidden", "true");
        Object.assign(overlay.style, {
          position: "fixed",
          inset: "0",
          width: "100vw",
          height: "100vh",
          pointerEvents: "none",
          zIndex: "90",
        });
        overlay.width = Math.ceil(window.innerWidth * dpr);
        overlay.height = Math.ceil(window.innerHeight * dpr);
        const ctx = overlay.getContext("2d");
        if (!ctx) return resolve();
        document.body.appendChild(overlay);
        const reduced = prefersReducedMotion();
        const particles = reduced ? [] : buildParticles(box.width, box.height, shapes);
        if (!reduced) {
          for (const [el, top] of tops) {
            const moved = top - el.getBoundingClientRect().top;
            if (Math.abs(moved) >= 0.5)
              slides.push(
                el.animate([{ translate: `0 ${moved}px` }, { translate: "0 0" }], {
                  duration: DISSOLVE_MS,
                  easing: "cubic-bezier(0.77, 0, 0.175, 1)",
                }),
              );
          }
        }
        const length = reduced ? REDUCED_MOTION_FADE_MS : DISSOLVE_MS;
        const started = performance.now();
        const draw = (now: number) => {
          const t = now - started;
          ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
          ctx.clearRect(0, 0, window.innerWidth, window.innerHeight);
          if (t >= length || cancelled) {
            stop();
            resolve();
            return;
          }
          if (reduced) {
            ctx.globalAlpha = 1 - t / length;
            ctx.drawImage(image, box.left, box.top);
          } else {
            const edge = sweepEdge(box.height, t);
            ctx.save();
            const gradient = ctx.createLinearGradient(
              0,
              box.top + edge.center - edge.halfHeight,
              0,
              box.top + edge.center + edge.halfHeight,
            );
            gradient.addColorStop(0, "rgba(0,0,0,0)");
            gradient.addColorStop(1, "rgba(0,0,0,1)");
            ctx.drawImage(image, box.left, box.top);
            ctx.globalCompositeOperation = "destination-in";
            ctx.fillStyle = gradient;
            ctx.fillRect(box.left, box.top, box.width, box.height);
            ctx.restore();
            for (const p of particles) {
              const at = particleAt(p, t);
              if (!at) continue;
              ctx.globalAlpha = at.opacity;
              ctx.drawImage(image, p.x, p.y, p.width, p.height, box.left + at.x, box.top + at.y, at.size, at.size);
            }
            ctx.globalAlpha = 1;
          }
          frame = requestAnimationFrame(draw);
        };
        frame = requestAnimationFrame(draw);
      }),
    () => undefined,
  );
  return {
    played,
    cancel: () => {
      cancelled = true;
      stop();
    },
  };
}
