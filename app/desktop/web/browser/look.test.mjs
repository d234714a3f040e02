// The interface's look in chromium: the sign-in page, a workspace with a
// conversation, the settings dialog, the other pages and windows (the call
// window among them), in the light and dark themes and each chat theme,
// checked by axe-core for contrast, names and labels (WCAG 2.1 AA), the
// contrasts axe cannot decide decided from the drawn page, and drawn alike to
// the reviewed pictures in looks/ (TAMSU_UPDATE_LOOKS=1 writes them anew, for
// a change of look made on purpose); and every page fitting its window from
// the smallest to a 4K screen and at 200 % text.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import pixelmatch from "pixelmatch";
import { WebSocket } from "ws";
import { PNG as Png } from "pngjs";
import { CHAT_SYNC_ANSWERS, desktopAnswers, launch, openPage, serveDist, startCloud } from "./support.mjs";
import { EMAIL, PASSWORD, T, agentBuildStatus, lookAnswers, seedCloud } from "./lookContent.mjs";

const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
// Contrast, and every control, image, field and region having a name or label.
const RULES = [
  "color-contrast",
  "button-name",
  "link-name",
  "label",
  "select-name",
  "input-button-name",
  "image-alt",
  "aria-input-field-name",
  "aria-toggle-field-name",
  "aria-command-name",
  "aria-dialog-name",
  "aria-tooltip-name",
  "aria-progressbar-name",
  "aria-meter-name",
  "frame-title",
  "svg-img-alt",
  "role-img-alt",
  "scrollable-region-focusable",
];
// Quiet, the default, last: the pages after the settings are drawn in it.
const CHAT_THEMES = [
  ["midnight", "Midnight Violet"],
  ["sand", "Warm Sand"],
  ["ocean", "Ocean Slate"],
  ["quiet", "Quiet Signal"],
];

// Times on the page are drawn in the zone of the browser's process.
process.env.TZ = "UTC";
const LOOKS = new URL("./looks/", import.meta.url);

/** The page as drawn, against its reviewed picture: "" when alike, else what differs. */
async function compareLook(page, name, part = page) {
  // Dates relative to today change by the day, so they are left out of the picture.
  const style = "time, .tamsu-rail-time, .tamsu-time-separator { visibility: hidden !important; }";
  // The pointer rests in the rail's empty corner, so no hover colour depends on the last click.
  await page.mouse.move(1, page.viewportSize().height - 1);
  const shot = await part.screenshot({ animations: "disabled", caret: "hide", style });
  const file = new URL(`${name}.png`, LOOKS);
  const fault = differenceFrom(file, name, Png.sync.read(shot));
  // Only a look that no longer passes is written anew, so rendering noise leaves the reviewed pictures alone.
  if (fault && process.env.TAMSU_UPDATE_LOOKS === "1") {
    writeFileSync(file, shot);
    return "";
  }
  return fault;
}

/** "" when the picture `got` is drawn alike to the reviewed one in `file`, else what differs. */
function differenceFrom(file, name, got) {
  if (!existsSync(file))
    return `${name}: no reviewed picture (run with TAMSU_UPDATE_LOOKS=1 and review browser/looks/${name}.png)`;
  const want = Png.sync.read(readFileSync(file));
  if (want.width !== got.width || want.height !== got.height)
    return `${name}: drawn ${got.width}×${got.height}, reviewed ${want.width}×${want.height}`;
  const diff = new Png({ width: got.width, height: got.height });
  const differing = pixelmatch(want.data, got.data, diff.data, got.width, got.height, { threshold: 0.03 });
  // A little room for font rendering; a moved or recoloured piece is far more.
  if (differing <= got.width * got.height * 0.002) return "";
  const out = `/tmp/tamsu-look-${name}-diff.png`;
  writeFileSync(out, Png.sync.write(diff));
  return `${name}: ${differing} pixels differ from browser/looks/${name}.png (see ${out})`;
}

/** Fails unless the conversation's transcript stands at its end. */
async function assertAtEnd(page, name) {
  const gap = await page.evaluate(() => {
    const log = document.querySelector("[role=log][aria-label='Conversation messages']");
    return log.scrollHeight - log.scrollTop - log.clientHeight;
  });
  assert.ok(gap < 1, `${name}: the transcript stands ${gap} px short of its end`);
}

let cloud;
let CLOUD;
let site;
let browser;
before(async () => {
  ({ cloud, origin: CLOUD } = await startCloud());
  site = await serveDist();
  // The call window asks for a camera and microphone: chromium's own fakes answer.
  browser = await launch(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"]);
});
after(async () => {
  await browser?.close();
  await site?.close();
  await cloud?.close();
});

/**
 * The violations of RULES on the page, each as "page: rule: element (what axe says)", and the contrasts axe left
 * undecided, decided from the drawn page.
 */
async function violations(page, where) {
  await page.evaluate(() => document.fonts.ready);
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ content: AXE });
  const { found, undecided } = await page.evaluate(async (rules) => {
    const result = await window.axe.run(document, {
      runOnly: { type: "rule", values: rules },
      resultTypes: ["violations", "incomplete"],
    });
    return {
      found: result.violations.flatMap((v) =>
        v.nodes.map((n) => ({
          rule: v.id,
          target: n.target.join(" "),
          html: n.html.slice(0, 120),
          summary: n.failureSummary.replace(/\s+/g, " ").slice(0, 200),
        })),
      ),
      // A text of symbols alone (✓, ↓, ◎) axe takes for an icon drawn from a font.
      undecided: result.incomplete
        .filter((v) => v.id === "color-contrast")
        .flatMap((v) =>
          v.nodes.map((n) => ({
            target: n.target.join(" "),
            html: n.html.slice(0, 120),
            icon: n.any.some((a) => a.data?.messageKey === "nonBmp"),
          })),
        ),
    };
  }, RULES);
  const contrasts = undecided.length ? await contrastFaults(page, undecided) : [];
  // The desktop's engine paints a select left to its native face in the toolkit's light theme, whatever its colours
  // say, so light text on a light face in the dark theme: chromium draws the colours, so it is checked by its style.
  const native = await page.evaluate(() =>
    [...document.querySelectorAll("select")]
      .filter((s) => getComputedStyle(s).appearance !== "none")
      .map((s) => `select "${s.getAttribute("aria-label") ?? s.value}"`),
  );
  return [
    ...found.map((v) => `${where}: ${v.rule}: ${v.target} ${v.html} (${v.summary})`),
    ...contrasts.map((fault) => `${where}: ${fault}`),
    ...native.map((control) => `${where}: color-contrast: ${control} keeps the engine's native face`),
  ];
}

/** WCAG's relative luminance of an sRGB colour of 0–255 channels. */
function luminance([r, g, b]) {
  const linear = (c) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

function contrastOf(a, b) {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}

/**
 * The contrasts axe could not decide (a background it cannot read: a gradient, an image, a pseudo-element, an
 * element drawn over it), decided from the page as drawn: the element's text is hidden, the page drawn, and the
 * text's colour (at the opacity it is drawn with) set against each pixel behind its text. The pixels behind 95 %
 * of the text must meet WCAG AA: 4.5:1, 3:1 for large text and for an icon (a graphic's own minimum). Text that
 * something else covers, or outside the window, is not seen and not judged. Each fault as
 * "color-contrast: element (figures)".
 */
async function contrastFaults(page, nodes) {
  let texts;
  let shot = null;
  try {
    texts = await page.evaluate((nodes) => {
      const paint = document.createElement("canvas").getContext("2d", { willReadFrequently: true });
      // Any colour CSS computes (rgb, color-mix, oklch…) as the canvas draws it in sRGB.
      const rgba = (colour) => {
        paint.clearRect(0, 0, 1, 1);
        paint.fillStyle = colour;
        paint.fillRect(0, 0, 1, 1);
        return [...paint.getImageData(0, 0, 1, 1).data];
      };
      const style = document.createElement("style");
      // Hidden text keeps its colour (currentColor stays), and the probed element takes hits where it is drawn.
      style.textContent =
        "[data-look-probe] { -webkit-text-fill-color: transparent !important; -webkit-text-stroke-color: transparent !important; text-shadow: none !important; text-decoration-color: transparent !important; text-emphasis-color: transparent !important; caret-color: transparent !important; pointer-events: auto !important; }";
      style.id = "look-probe";
      document.head.append(style);
      const out = [];
      for (const node of nodes) {
        const element = document.querySelector(node.target);
        if (!element) continue;
        const computed = getComputedStyle(element);
        // The boxes of its own text: its text nodes' lines, or a field's value.
        let boxes = [];
        if (/^(INPUT|TEXTAREA)$/.test(element.tagName)) {
          if (element.value) {
            const box = element.getBoundingClientRect();
            const inset = (side) => parseFloat(computed[`padding${side}`]) + parseFloat(computed[`border${side}Width`]);
            boxes = [
              {
                left: box.left + inset("Left"),
                top: box.top + inset("Top"),
                right: box.right - inset("Right"),
                bottom: box.bottom - inset("Bottom"),
              },
            ];
          }
        } else {
          const range = document.createRange();
          for (const child of element.childNodes) {
            if (child.nodeType !== Node.TEXT_NODE || !child.data.trim()) continue;
            range.selectNodeContents(child);
            boxes.push(...range.getClientRects());
          }
        }
        let opacity = 1;
        for (let up = element; up; up = up.parentElement) opacity *= parseFloat(getComputedStyle(up).opacity);
        const [r, g, b, a] = rgba(computed.webkitTextFillColor);
        const alpha = (a / 255) * opacity;
        if (alpha === 0) continue;
        element.setAttribute("data-look-probe", "");
        // Points spread over the text, about 150 a element, where the element itself is topmost.
        const area = boxes.reduce(
          (sum, box) => sum + Math.max(0, box.right - box.left) * Math.max(0, box.bottom - box.top),
          0,
        );
        const step = Math.max(1, Math.sqrt(area / 150));
        const points = [];
        for (const box of boxes) {
          for (let y = box.top + step / 2; y < box.bottom; y += step) {
            for (let x = box.left + step / 2; x < box.right; x += step) {
              if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) continue;
              if (document.elementFromPoint(x, y) === element) points.push([x, y]);
            }
          }
        }
        if (!points.length) continue;
        const size = parseFloat(computed.fontSize);
        const bold = parseFloat(computed.fontWeight) >= 700;
        out.push({
          ...node,
          colour: [r, g, b],
          alpha,
          points,
          size,
          bold,
          large: size >= 24 || (bold && size >= 18.66),
          scale: devicePixelRatio,
        });
      }
      return out;
    }, nodes);
    // Only the part of the window that holds the points is drawn.
    const all = texts.flatMap((text) => text.points);
    if (all.length) {
      const [xs, ys] = [all.map(([x]) => x), all.map(([, y]) => y)];
      const [left, top] = [Math.floor(Math.min(...xs)), Math.floor(Math.min(...ys))];
      const clip = {
        x: left,
        y: top,
        width: Math.floor(Math.max(...xs)) + 1 - left,
        height: Math.floor(Math.max(...ys)) + 1 - top,
      };
      shot = { left, top, png: Png.sync.read(await page.screenshot({ clip, animations: "disabled", caret: "hide" })) };
    }
  } finally {
    await page.evaluate(() => {
      document.getElementById("look-probe")?.remove();
      for (const element of document.querySelectorAll("[data-look-probe]")) element.removeAttribute("data-look-probe");
    });
  }
  const faults = [];
  for (const text of texts) {
    const behind = text.points.map(([x, y]) => {
      const { left, top, png } = shot;
      const at = (Math.floor((y - top) * text.scale) * png.width + Math.floor((x - left) * text.scale)) * 4;
      const background = [png.data[at], png.data[at + 1], png.data[at + 2]];
      const drawn = text.colour.map((c, i) => text.alpha * c + (1 - text.alpha) * background[i]);
      return { background, ratio: contrastOf(drawn, background) };
    });
    behind.sort((p, q) => p.ratio - q.ratio);
    const worst = behind[Math.floor(behind.length * 0.05)];
    const needed = text.large || text.icon ? 3 : 4.5;
    if (worst.ratio < needed) {
      const colour = `rgba(${text.colour.join(", ")}, ${text.alpha.toFixed(2)})`;
      faults.push(
        `color-contrast: ${text.target} ${text.html} (decided from the drawn page: ${worst.ratio.toFixed(2)}:1 of ${colour} on rgb(${worst.background.join(", ")}), ${text.size}px${text.bold ? " bold" : ""}${text.icon ? " icon" : ""}; needs ${needed}:1)`,
      );
    }
  }
  return faults;
}

// `text`: the root's font size, as a user's larger text sets it (every size of the type scale is in rem).
async function open(mode, { width = 1280, height = 800, text = null } = {}) {
  await fetch(`${CLOUD}/__fake/reset`, { method: "POST" });
  // Accounts of fixed ids, so the Tamsu IDs drawn from them read alike in every run.
  await fetch(`${CLOUD}/__fake/next-account?id=acct_look00000001`);
  const scripts = [`localStorage.setItem("tamsu.themeMode.v1", ${JSON.stringify(mode)});`];
  // The larger text stands from the page's start, before its scripts measure anything, as a user's setting does.
  if (text)
    scripts.push(
      `new MutationObserver((_, watch) => { if (!document.head) return; watch.disconnect(); document.head.append(Object.assign(document.createElement("style"), { textContent: "html { font-size: ${text}; }" })); }).observe(document, { childList: true, subtree: true });`,
    );
  const { page, context } = await openPage(browser, site.url, lookAnswers(), scripts);
  // The page's clock stands still at the content's morning, so its dates read alike on every day.
  await page.clock.setFixedTime(T + 3 * 3600000);
  await page.setViewportSize({ width, height });
  return { page, context };
}

async function signUp(page) {
  await page.getByRole("tab", { name: "Sign up" }).click();
  await page.getByLabel("Email").fill(EMAIL);
  await page.getByLabel("Password", { exact: true }).fill(PASSWORD);
  await page.getByLabel("Confirm Password").fill(PASSWORD);
}

/** Creates the account and waits for its workspace, with the cloud's content made for it. */
async function enter(page) {
  await page.getByRole("button", { name: "Create account" }).click();
  await seedCloud(CLOUD);
  await page.getByRole("log", { name: "Conversation messages" }).getByRole("table").waitFor({ timeout: 10000 });
  await page.locator(".tamsu-attachments").waitFor();
}

/**
 * What of the page does not fit: the page wider than the window, a control
 * outside the window or cut by a box that clips it, a control whose own
 * content spills out of it. Each as "where: what (element)".
 */
async function layoutFaults(page, where) {
  const found = await page.evaluate(() => {
    const faults = [];
    const name = (e) =>
      `${e.tagName.toLowerCase()}${e.className && typeof e.className === "string" ? `.${e.className.trim().split(/\s+/).join(".")}` : ""} "${(e.getAttribute("aria-label") || e.textContent || e.value || "").trim().slice(0, 30)}"`;
    const root = document.scrollingElement;
    if (root.scrollWidth > innerWidth + 1)
      faults.push(`the page is ${root.scrollWidth} px wide in a ${innerWidth} px window`);
    // Behind an open modal dialog the page is out of reach: only the dialog counts.
    const modal = [...document.querySelectorAll("[aria-modal=true]")].pop() ?? document;
    const controls = modal.querySelectorAll(
      "button, a[href], input:not([type=hidden]), select, textarea, [role=tab], [role=menuitem], [role=option], [role=switch]",
    );
    const scrolls = (style, axis) => /(auto|scroll)/.test(style[axis]);
    const enlarged = parseFloat(getComputedStyle(document.documentElement).fontSize) > 16;
    // What a closed disclosure holds is laid out but not shown (all but its summary).
    const folded = (e) => {
      const closed = e.closest("details:not([open])");
      return !!closed && !closed.querySelector(":scope > summary")?.contains(e);
    };
    for (const control of controls) {
      const box = control.getBoundingClientRect();
      const style = getComputedStyle(control);
      if (
        box.width === 0 ||
        box.height === 0 ||
        style.visibility !== "visible" ||
        control.closest(".sr-only, [aria-hidden=true]") ||
        folded(control)
      )
        continue;
      // Up to the nearest box that scrolls it: cut across by any box that clips, cut lengthwise by one that hides.
      // A box laid out against the window (fixed) is clipped by none of the boxes around it.
      let scroller = null;
      for (
        let up = control.parentElement, fixed = style.position === "fixed";
        up && up !== root && !fixed;
        fixed = getComputedStyle(up).position === "fixed", up = up.parentElement
      ) {
        const clip = getComputedStyle(up);
        const edge = up.getBoundingClientRect();
        const cutX = clip.overflowX !== "visible" && (box.left < edge.left - 1 || box.right > edge.right + 1);
        const cutY = /(hidden|clip)/.test(clip.overflowY) && (box.top < edge.top - 1 || box.bottom > edge.bottom + 1);
        if (cutX || cutY) {
          faults.push(`cut by ${name(up)}: ${name(control)}`);
          break;
        }
        if (scrolls(clip, "overflowY")) {
          scroller = up;
          break;
        }
      }
      // Outside the window only where no list scrolls it there (the page itself scrolls up and down).
      const pageScrolls = !/(hidden|clip)/.test(getComputedStyle(document.body).overflowY);
      if (
        box.left < -1 ||
        box.right > innerWidth + 1 ||
        (!scroller && !pageScrolls && (box.top < -1 || box.bottom > innerHeight + 1))
      )
        faults.push(
          `outside the window at ${Math.round(box.left)},${Math.round(box.top)}–${Math.round(box.right)},${Math.round(box.bottom)}: ${name(control)}`,
        );
      // A word of its label broken across two lines (only a text on more than one line can hold one).
      const walker = document.createTreeWalker(control, NodeFilter.SHOW_TEXT);
      const range = document.createRange();
      const lines = (text, start, end) => {
        range.setStart(text, start);
        range.setEnd(text, end);
        return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
      };
      for (let text = walker.nextNode(); text; text = walker.nextNode()) {
        const taken = lines(text, 0, text.length);
        if (taken < 2) continue;
        let broken = false;
        for (const word of text.data.matchAll(/\S+/g)) {
          const count = lines(text, word.index, word.index + word[0].length);
          if (count > 1) faults.push(`"${word[0]}" breaks across ${count} lines: ${name(control)}`);
          broken ||= count > 1;
        }
        // A button's short label ("Sign in", "Add another key") wrapped onto a second line; with the root's text
        // enlarged a label may take two.
        const words = text.data.trim().split(/\s+/).length;
        if (!broken && words <= 3 && control.tagName === "BUTTON" && !enlarged)
          faults.push(`its label "${text.data.trim()}" wraps onto ${taken} lines: ${name(control)}`);
      }
      // A field's placeholder wider than the field, cut where it says what to type (with the root's text enlarged
      // the field's name still says it whole).
      if (control.tagName === "INPUT" && control.placeholder && !control.value && !enlarged) {
        const measure = (window.__lookMeasure ??= document.createElement("canvas").getContext("2d"));
        measure.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
        const room =
          control.clientWidth -
          parseFloat(style.paddingLeft) -
          parseFloat(style.paddingRight) -
          (control.type === "search" ? 16 : 0);
        const wide = measure.measureText(control.placeholder).width;
        if (wide > room + 1)
          faults.push(`its placeholder is cut (${Math.round(wide)} px in ${Math.round(room)}): ${name(control)}`);
      }
      // A text field too low for one line of its text.
      if (
        control.tagName === "TEXTAREA" &&
        parseFloat(style.lineHeight) + parseFloat(style.paddingTop) + parseFloat(style.paddingBottom) >
          control.clientHeight + 1
      )
        faults.push(`one line of its text does not fit (${control.clientHeight} px high): ${name(control)}`);
      // A label shortened on purpose ends in an ellipsis, its whole text in the control's tooltip.
      const shortened =
        style.textOverflow === "ellipsis" && control.title.includes(control.textContent.trim().slice(0, 200));
      if (
        !/^(INPUT|TEXTAREA|SELECT)$/.test(control.tagName) &&
        ((!shortened && control.scrollWidth > control.clientWidth + 1) ||
          control.scrollHeight > control.clientHeight + 1)
      )
        faults.push(
          `its content spills out (${control.scrollWidth}×${control.scrollHeight} in ${control.clientWidth}×${control.clientHeight}): ${name(control)}`,
        );
      // Drawn over by something else at its two ends, where those stand in view.
      const view = scroller?.getBoundingClientRect() ?? { top: 0, bottom: innerHeight };
      const y = box.top + box.height / 2;
      if (y < Math.max(0, view.top) || y > Math.min(innerHeight, view.bottom)) continue;
      for (const x of [box.left + 6, box.right - 6]) {
        if (x < 0 || x > innerWidth) continue;
        const top = document.elementFromPoint(x, y);
        // An open menu or popover floats over the page on purpose.
        const floating = top?.closest("[role=menu], [role=listbox], [role=dialog], [role=tooltip]");
        if (
          top &&
          !control.contains(top) &&
          !top.contains(control) &&
          !top.closest("label")?.contains(control) &&
          !(floating && !floating.contains(control))
        ) {
          faults.push(`drawn over by ${name(top)}: ${name(control)}`);
          break;
        }
      }
    }
    // Two texts side by side with nothing between them ("Execution × 1List files", a name running into its id):
    // neighbouring elements on one line whose words stand closer than a narrow space.
    const shown = (e) => {
      const r = e.getBoundingClientRect();
      return (
        r.width > 0 &&
        r.height > 0 &&
        getComputedStyle(e).visibility === "visible" &&
        !e.closest(".sr-only") &&
        !folded(e)
      );
    };
    const glyphs = (e, last) => {
      const texts = [];
      const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
      for (let t = walker.nextNode(); t; t = walker.nextNode()) if (t.data.trim()) texts.push(t);
      const text = last ? texts.at(-1) : texts[0];
      if (!text) return null;
      const range = document.createRange();
      range.selectNodeContents(text);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0);
      return last ? rects.at(-1) : rects[0];
    };
    for (const parent of modal.querySelectorAll("*")) {
      if (!shown(parent) || parent.closest("[aria-hidden=true]")) continue;
      const kids = [...parent.childNodes];
      for (let i = 0; i + 1 < kids.length; i += 1) {
        const [a, b] = [kids[i], kids[i + 1]];
        if (a.nodeType !== Node.ELEMENT_NODE || b.nodeType !== Node.ELEMENT_NODE || !shown(a) || !shown(b)) continue;
        const end = glyphs(a, true);
        const start = glyphs(b, false);
        if (!end || !start) continue;
        const sameLine = Math.min(end.bottom, start.bottom) - Math.max(end.top, start.top) > end.height / 2;
        if (sameLine && start.left >= end.left && start.left - end.right < 3)
          faults.push(
            `"${a.textContent.trim().slice(-20)}" runs into "${b.textContent.trim().slice(0, 20)}" (${Math.round(start.left - end.right)} px apart): ${name(parent)}`,
          );
      }
    }
    return faults;
  });
  return [...new Set(found)].map((fault) => `${where}: ${fault}`);
}

/** The rows the children of `box` stand on: a child below the lowest bottom of the row before starts a row. */
async function rowsOf(box) {
  return box.evaluate((parent) => {
    const boxes = [...parent.children]
      .map((child) => child.getBoundingClientRect())
      .filter((r) => r.width > 0 && r.height > 0)
      .sort((a, b) => a.top - b.top);
    let rows = 0;
    let bottom = -Infinity;
    for (const r of boxes) {
      if (r.top >= bottom - 1) rows += 1;
      bottom = r.top >= bottom - 1 ? r.bottom : Math.max(bottom, r.bottom);
    }
    return rows;
  });
}

/**
 * The navigation rail's items: each one's height, and where its count stands against its top right corner, so an
 * item with a count keeps the rail's rows and its count one place, chosen or not.
 */
async function railItems(page) {
  return page.locator(".tamsu-nav-rail > button").evaluateAll((buttons) =>
    buttons.map((button) => {
      const box = button.getBoundingClientRect();
      const badge = button.querySelector(".tamsu-badge")?.getBoundingClientRect();
      const words = document.createRange();
      words.selectNodeContents([...button.childNodes].find((n) => n.nodeType === Node.TEXT_NODE) ?? button);
      const label = words.getBoundingClientRect();
      return {
        label: button.getAttribute("aria-label"),
        height: Math.round(box.height),
        badge: badge ? `${Math.round(badge.right - box.right)},${Math.round(badge.top - box.top)}` : null,
        // The count drawn over the label's words.
        covers:
          !!badge &&
          badge.left < label.right - 1 &&
          badge.right > label.left + 1 &&
          badge.top < label.bottom - 1 &&
          badge.bottom > label.top + 1,
      };
    }),
  );
}

/** A bubble with media that shows its time more than once, each as "where: …". */
async function timesTwice(page, where) {
  const counts = await page.locator(".tamsu-bubble:has(.tamsu-attachments)").evaluateAll((bubbles) =>
    bubbles.map((bubble) => ({
      text: bubble.textContent.trim().slice(0, 40),
      times: [...bubble.querySelectorAll("time, .tamsu-delivery")].filter(
        (e) => e.getBoundingClientRect().width > 0 && /\b\d{1,2}:\d\d\b/.test(e.textContent),
      ).length,
    })),
  );
  return counts
    .filter((bubble) => bubble.times !== 1)
    .map((bubble) => `${where}: the bubble "${bubble.text}" shows its time ${bubble.times} times`);
}

async function openSettings(page) {
  await page.getByRole("button", { name: "Open profile" }).click();
  await page
    .getByRole("menuitem", { name: "Open account settings" })
    .or(page.getByRole("button", { name: "Open account settings" }))
    .click();
  await page.getByRole("tab", { name: "Appearance" }).click();
}

/**
 * Controls of the page (of the open modal dialog, when one is) that show no
 * ring of at least 2 px when the keyboard focuses them.
 */
async function focusRingFaults(page, where) {
  // The focus that follows a key press is the keyboard's, which draws the ring.
  await page.keyboard.press("Tab");
  const found = await page.evaluate(() => {
    const modal = [...document.querySelectorAll("[aria-modal=true]")].pop() ?? document;
    const controls = modal.querySelectorAll(
      "button, a[href], input:not([type=hidden]), select, textarea, [tabindex]:not([tabindex='-1'])",
    );
    const faults = [];
    for (const control of controls) {
      const box = control.getBoundingClientRect();
      if (
        box.width === 0 ||
        box.height === 0 ||
        control.disabled ||
        control.closest("[aria-hidden=true], .sr-only") ||
        getComputedStyle(control).visibility !== "visible"
      )
        continue;
      control.focus();
      if (document.activeElement !== control) continue;
      const style = getComputedStyle(control);
      const ring =
        control.matches(":focus-visible") && style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2;
      if (!ring)
        faults.push(
          `no focus ring (${style.outlineStyle} ${style.outlineWidth}): ${control.tagName.toLowerCase()}.${String(control.className).trim().split(/\s+/).join(".")} "${(control.getAttribute("aria-label") || control.textContent || "").trim().slice(0, 30)}"`,
        );
    }
    document.activeElement?.blur?.();
    return faults;
  });
  return [...new Set(found)].map((fault) => `${where}: ${fault}`);
}

/** Each page of the navigation rail beside Chats, shown in turn; `each(name)` once it is. */
async function forEachPage(page, each) {
  const rail = page.getByRole("navigation", { name: "Navigation" });
  for (const name of ["Contacts", "Factory", "Digest", "Projects"]) {
    await rail.getByRole("button", { name: new RegExp(`^${name}\\b`) }).click();
    await page.waitForFunction(
      (label) =>
        [...document.querySelectorAll(".tamsu-nav-rail [aria-current=page]")].some((b) =>
          b.textContent.trim().startsWith(label),
        ),
      name,
    );
    // The page's code comes when first asked for: its controls stand in the main column before it is judged.
    await page.locator(".tamsu-main").locator("button, input, [role=tab]").first().waitFor();
    await each(name);
  }
}

/** Each section of the open settings dialog, shown in turn; `each(name)` once it is. */
async function forEachSettingsSection(page, each) {
  const tabs = page.locator(".tamsu-settings-rail [role=tab]");
  for (const name of await tabs.allTextContents()) {
    await tabs.filter({ hasText: name }).click();
    await page.locator(".tamsu-settings-page").waitFor();
    await each(name);
  }
}

async function closeSettings(page) {
  await page.keyboard.press("Escape");
  await page.locator(".tamsu-settings-dialog").waitFor({ state: "detached" });
}

// Contrasts axe leaves undecided (text on gradients, beside a pseudo-element's background), each decided from the
// drawn page: the white Join button on white, grey text faint enough only for large size, large text and an
// icon held to 3:1, and a faint text that an opaque box covers, which is not seen.
test("a contrast axe cannot decide is decided from the drawn page", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const white = "background: linear-gradient(#fff, #fff)";
  await page.setContent(`<style>body { margin: 0; font: 14px sans-serif; } .under { position: relative; } .under::before { content: ""; position: absolute; inset: 0; z-index: -1; background: #fff; }</style>
    <main>
      <div style="${white}"><button id="join" style="color: #fff; background: none; border: 0">Join</button></div>
      <div style="background: linear-gradient(#111, #222)"><p id="readable" style="color: #eee">Readable on dark</p></div>
      <div style="${white}"><p id="faint" style="color: #949494">Faint small text</p><p id="large" style="color: #949494; font: bold 24px sans-serif">Faint large text</p><p id="paler" style="color: #bbb; font: bold 24px sans-serif">Paler large text</p><span id="pale-icon" aria-hidden="true" style="color: #bbb">✓</span></div>
      <div style="background: linear-gradient(#10a37f, #10a37f)"><span id="icon" aria-hidden="true" style="color: #fff">◎</span></div>
      <p id="pseudo" class="under" style="color: #eee; isolation: isolate">On a pseudo-element</p>
      <div style="position: relative; ${white}"><p id="covered" style="color: #fefefe">Covered text</p><div style="position: absolute; inset: 0; background: #000"></div></div>
    </main>`);
  const found = (await violations(page, "fixture")).map(
    (fault) =>
      fault
        .match(/^fixture: color-contrast: (#[\w-]+) .*\(decided from the drawn page: ([\d.]+):1 .*needs ([\d.]+):1\)$/)
        ?.slice(1) ?? fault,
  );
  await context.close();
  assert.deepEqual(found, [
    ["#join", "1.00", "4.5"],
    ["#faint", "3.03", "4.5"],
    ["#paler", "1.92", "3"],
    ["#pale-icon", "1.92", "3"],
    ["#pseudo", "1.16", "4.5"],
  ]);
});

for (const mode of ["light", "dark"]) {
  test(`the ${mode} theme: sign-in, sign-up, the conversation and settings in every chat theme have no contrast, name or label violation`, async () => {
    const { page, context } = await open(mode);
    const found = [];
    const looks = [];
    await page.getByText("Welcome to Tamsu").waitFor();
    assert.equal(
      await page.evaluate(() =>
        document.body.classList.contains(`theme-${localStorage.getItem("tamsu.themeMode.v1")}`),
      ),
      true,
    );
    // The social buttons say which provider they are.
    for (const name of ["Google", "GitHub"])
      await page.locator(".app-sign-in-social button", { hasText: name }).waitFor();
    found.push(...(await violations(page, `sign-in (${mode})`)));
    looks.push(await compareLook(page, `sign-in-${mode}`));
    await signUp(page);
    found.push(...(await violations(page, `sign-up (${mode})`)));
    // The round button beside the name changes the avatar, which its caption and tooltip say.
    const roll = page.getByRole("button", { name: "Another avatar" });
    if (!(await roll.getAttribute("title"))) found.push(`sign-up (${mode}): the avatar's button has no tooltip`);
    const caption = page.locator(".app-sign-in-signup-fields").getByText("Avatar", { exact: true });
    if (!(await caption.isVisible())) found.push(`sign-up (${mode}): the avatar's button has no caption`);
    looks.push(await compareLook(page, `sign-up-${mode}`));
    await enter(page);
    // The rail's items stand in rows of one height, Contacts' count of requests among them.
    const rail = await railItems(page);
    if (new Set(rail.map((item) => item.height)).size > 1)
      found.push(
        `rail (${mode}): its items are ${rail.map((item) => `${item.label} ${item.height} px`).join(", ")} high`,
      );
    for (const item of rail.filter((item) => item.covers))
      found.push(`rail (${mode}): the count of ${item.label} covers its label`);
    // Every control the keyboard reaches shows a focus ring.
    found.push(...(await focusRingFaults(page, `conversation (${mode})`)));
    // Focusing each control in turn left the transcript at the last one's edge, a row's margin short of its end;
    // the reader scrolls it back, so the looks below show the conversation at its newest message.
    await page.evaluate(() => {
      const log = document.querySelector("[role=log][aria-label='Conversation messages']");
      log.scrollTop = log.scrollHeight;
    });
    // A session's fork toggle stays within its row, clear of the fork's row below.
    const toggle = await page.locator(".tamsu-fork-toggle").boundingBox();
    const fork = await page.locator(".tamsu-rail-row", { hasText: "Fork of the checklist" }).boundingBox();
    assert.ok(
      toggle.y + toggle.height <= fork.y,
      `the fork toggle reaches ${toggle.y + toggle.height}, the fork's row starts at ${fork.y}`,
    );
    for (const [theme, label] of CHAT_THEMES) {
      await openSettings(page);
      await page.getByRole("radio", { name: new RegExp(label) }).check();
      assert.equal(await page.evaluate(() => document.body.getAttribute("data-tamsu-chat-theme")), theme);
      found.push(...(await violations(page, `settings, appearance (${mode}, ${theme})`)));
      if (theme === "quiet") {
        looks.push(await compareLook(page, `settings-${mode}`));
        // Every other section of settings, in this theme.
        await forEachSettingsSection(page, async (name) => {
          found.push(...(await focusRingFaults(page, `settings, ${name} (${mode})`)));
          if (name === "Appearance") return;
          if (process.env.TAMSU_LOOK_SHOTS)
            await page.screenshot({ path: `${process.env.TAMSU_LOOK_SHOTS}/settings-${name}-${mode}.png` });
          found.push(...(await violations(page, `settings, ${name} (${mode})`)));
          looks.push(await compareLook(page, `settings-${name.toLowerCase().replace(/\s+/g, "-")}-${mode}`));
        });
        // A provider's own page: its ways to sign in, the saved keys and which is active.
        await page.getByRole("tab", { name: "Authentication" }).click();
        await page.locator(".provider-row", { hasText: "OpenAI" }).click();
        await page.getByRole("region", { name: "Saved access" }).waitFor();
        found.push(...(await layoutFaults(page, `settings, a provider (${mode})`)));
        looks.push(await compareLook(page, `settings-provider-${mode}`));
        // Escape closes the confirmation open in the settings, and only it.
        await page.getByRole("tab", { name: "Active sessions" }).click();
        await page.getByRole("button", { name: "Terminate all other sessions" }).click();
        const confirm = page.getByRole("alertdialog", { name: "Terminate all other sessions?" });
        await confirm.waitFor();
        await page.keyboard.press("Escape");
        await confirm.waitFor({ state: "detached" });
        assert.equal(
          await page.locator(".tamsu-settings-dialog").count(),
          1,
          "Escape closed the settings under the confirmation as well",
        );
      }
      await closeSettings(page);
      found.push(...(await violations(page, `conversation (${mode}, ${theme})`)));
      if (theme === "quiet") {
        looks.push(await compareLook(page, `conversation-${mode}`));
        // The composer's pickers and a message's menu, each open in turn.
        await page.getByRole("button", { name: "Provider", exact: true }).click();
        await page.getByRole("menu", { name: "Provider" }).getByText("Claude").waitFor();
        found.push(...(await violations(page, `composer, provider picker (${mode})`)));
        // An open popover or menu leaves the conversation at its end.
        await assertAtEnd(page, `composer-provider-${mode}`);
        looks.push(await compareLook(page, `composer-provider-${mode}`));
        await page.keyboard.press("Escape");
        await page.getByRole("menu", { name: "Provider" }).waitFor({ state: "detached" });
        for (const [button, menu, item, name] of [
          ["Model", "Model", "GPT-5 mini", "model"],
          ["Auth profile", "Auth profile / API", "Personal key", "auth"],
        ]) {
          await page.getByRole("button", { name: button, exact: true }).click();
          await page.getByRole("menu", { name: menu }).getByText(item).waitFor();
          found.push(...(await violations(page, `composer, ${name} picker (${mode})`)));
          await assertAtEnd(page, `composer-${name}-${mode}`);
          looks.push(await compareLook(page, `composer-${name}-${mode}`));
          await page.keyboard.press("Escape");
          await page.getByRole("menu", { name: menu }).waitFor({ state: "detached" });
        }
        await page.getByRole("button", { name: "Emoji, stickers, and GIFs" }).click();
        const emoji = page.getByRole("dialog", { name: "Emoji, stickers, and GIFs" });
        await emoji.getByRole("img").first().waitFor();
        // Every tile's picture is read and decoded before the picture is taken.
        await page.evaluate(async () => {
          const urls = new Set(
            [...document.querySelectorAll(".tamsu-emoji-popover *")]
              .map((e) => getComputedStyle(e).backgroundImage)
              .filter((b) => b.startsWith("url(")),
          );
          await Promise.all(
            [...urls].map((b) =>
              Object.assign(new Image(), { src: b.slice(5, -2) })
                .decode()
                .catch(() => {}),
            ),
          );
          await Promise.all(
            [...document.querySelectorAll(".tamsu-emoji-popover img")].map((i) => i.decode().catch(() => {})),
          );
        });
        found.push(...(await violations(page, `composer, emoji picker (${mode})`)));
        await assertAtEnd(page, `composer-emoji-${mode}`);
        looks.push(await compareLook(page, `composer-emoji-${mode}`));
        await page.keyboard.press("Escape");
        await emoji.waitFor({ state: "detached" });
        await page
          .getByRole("log", { name: "Conversation messages" })
          .getByText("A quoted line from the brief")
          .click({ button: "right" });
        const actions = page.getByRole("menu", { name: "Message actions" });
        await actions.waitFor();
        found.push(...(await violations(page, `message menu (${mode})`)));
        await assertAtEnd(page, `message-menu-${mode}`);
        looks.push(await compareLook(page, `message-menu-${mode}`));
        await page.keyboard.press("Escape");
        await actions.waitFor({ state: "detached" });
        // A maximised 1440×900 window at 200 % text (the desktop's large-text setting, Xft.dpi 192): the engine
        // zooms the page twice, so it lays out in 720×450. And the workspace's smallest window.
        for (const [width, height, name] of [
          [720, 450, "large-text"],
          [980, 680, "small"],
        ]) {
          await page.setViewportSize({ width, height });
          await page.evaluate(() => {
            const log = document.querySelector("[role=log][aria-label='Conversation messages']");
            log.scrollTop = log.scrollHeight;
          });
          found.push(...(await layoutFaults(page, `conversation at ${width}×${height} (${mode})`)));
          looks.push(await compareLook(page, `conversation-${name}-${mode}`));
        }
        await page.setViewportSize({ width: 1280, height: 800 });
      }
    }
    // A picture sent with words shows its time once, under the words.
    found.push(...(await timesTwice(page, `conversation (${mode})`)));
    // The agent's steps over its answer, opened: a group's name, its count and what it did stand apart.
    const timeline = page.locator(".tamsu-tool-timeline");
    await timeline.locator(".tamsu-tool-summary button").click();
    for (const summary of await timeline.locator(".tamsu-tool-group summary").all()) await summary.click();
    await timeline.locator(".tamsu-tool-row").first().waitFor();
    found.push(...(await layoutFaults(page, `agent's steps (${mode})`)));
    looks.push(await compareLook(page, `tool-timeline-${mode}`, timeline));
    await timeline.locator(".tamsu-tool-summary button").click();
    await page.evaluate(() => {
      const log = document.querySelector("[role=log][aria-label='Conversation messages']");
      log.scrollTop = log.scrollHeight;
    });
    // The profile menu: the picture beside the name and the Tamsu ID, centred on them, the ID apart from its Copy.
    await page.getByRole("button", { name: "Open profile" }).click();
    const menu = page.getByRole("menu", { name: "Account menu" });
    await menu.getByRole("button", { name: "Copy Tamsu ID" }).waitFor();
    found.push(...(await layoutFaults(page, `account menu (${mode})`)));
    const [avatar, who] = await Promise.all([
      menu.locator(".tamsu-account-who > .tamsu-avatar").boundingBox(),
      menu.locator(".tamsu-account-who > :not(.tamsu-avatar)").evaluateAll((parts) => {
        const boxes = parts.map((part) => part.getBoundingClientRect());
        return {
          left: Math.min(...boxes.map((b) => b.left)),
          top: Math.min(...boxes.map((b) => b.top)),
          bottom: Math.max(...boxes.map((b) => b.bottom)),
        };
      }),
    ]);
    const off = Math.round(avatar.y + avatar.height / 2 - (who.top + who.bottom) / 2);
    if (avatar.x + avatar.width > who.left || Math.abs(off) > 2)
      found.push(
        `account menu (${mode}): the picture stands ${off} px off the middle of the name and ID, or over them`,
      );
    looks.push(await compareLook(page, `account-menu-${mode}`, menu));
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    // The other pages of the navigation rail, on the last chat theme.
    // A group's conversation, with a message that did not go out.
    await page.getByRole("tab", { name: /^Contact/ }).click();
    const crew = page.locator(".tamsu-rail-row", { hasText: "Design crew" });
    if (!(await crew.count())) await page.locator(".tamsu-space-title", { hasText: "Design crew" }).click();
    await crew.click();
    await page.getByText("Failed · Retry").waitFor();
    found.push(...(await violations(page, `group (${mode})`)));
    looks.push(await compareLook(page, `group-${mode}`));
    // Its management panel, with its members.
    await page.getByRole("button", { name: "Group management" }).first().click();
    const panel = page.getByRole("dialog", { name: "Group management" });
    await panel.getByRole("grid", { name: "Group members" }).getByText("Ben Okafor").first().waitFor();
    found.push(...(await violations(page, `group management (${mode})`)));
    looks.push(await compareLook(page, `group-management-${mode}`));
    await page.keyboard.press("Escape");
    await panel.waitFor({ state: "detached" });
    const look = async (name) => {
      found.push(...(await violations(page, `${name} (${mode})`)));
      looks.push(await compareLook(page, `${name}-${mode}`));
    };
    // The start-a-chat popover: its menu, the agents to chat with and a new group's contacts, each a list of rows
    // whose details stand in them (a tooltip outlived its popover in the desktop's window).
    await page.getByRole("button", { name: "Start a chat" }).click();
    const start = page.locator(".tamsu-start-chat");
    for (const [item, shown, name] of [
      [null, start.getByRole("menuitem", { name: "Chat with agent" }), "start-chat"],
      ["Chat with agent", start.getByText("Private Cloud agent chat"), "start-chat-agent"],
      ["Start group", start.getByRole("button", { name: "Ben Okafor" }), "start-chat-group"],
    ]) {
      if (item) {
        if (!(await start.getByRole("menu").count())) await start.getByRole("button", { name: "Back" }).click();
        await start.getByRole("menuitem", { name: item }).click();
      }
      await shown.waitFor();
      if (name === "start-chat-group") await shown.click();
      found.push(...(await layoutFaults(page, `${name} (${mode})`)));
      for (const tip of await start.locator("[title]").evaluateAll((all) => all.map((e) => e.title)))
        found.push(`${name} (${mode}): a row's detail is a tooltip ("${tip}")`);
      await look(name);
    }
    await start.getByRole("button", { name: "Close create chat" }).click();
    await start.waitFor({ state: "detached" });
    // The other pages of the navigation rail, and what opens from them.
    await forEachPage(page, async (name) => {
      if (name === "Contacts") {
        await page.getByText("Cara Diaz wants to connect").waitFor();
        // Chosen, Contacts keeps its height and its count its place.
        const chosen = await railItems(page);
        if (JSON.stringify(chosen) !== JSON.stringify(rail))
          found.push(`rail (${mode}): ${JSON.stringify(rail)} became ${JSON.stringify(chosen)} with Contacts chosen`);
        await look("contacts");
        // A contact's card stands beside the list, Message its first action and Delete the lesser.
        await page
          .getByRole("region", { name: "Other users" })
          .getByRole("button", { name: /Ana Lima/ })
          .click();
        const details = page.getByRole("region", { name: "Ana Lima contact details" });
        await details.waitFor();
        const list = await page.getByRole("region", { name: "Other users" }).boundingBox();
        const card = await details.boundingBox();
        if (card.y > list.y + 1 || card.x < list.x + list.width)
          found.push(`contact details (${mode}): the card stands at ${card.x},${card.y}, not beside the list`);
        found.push(...(await layoutFaults(page, `contact details (${mode})`)));
        await look("contact-details");
      } else if (name === "Factory") {
        await page.getByRole("tab", { name: /^Lib/ }).click();
        await page.getByText("release-notes").waitFor();
        await look("factory-library");
        await page.getByRole("tab", { name: "Build", exact: true }).click();
        await page.getByRole("button", { name: "Start a new Factory build" }).click();
        // The menu of new builds floats over the page, whole, beyond the narrow rail it opens from.
        await page.getByRole("menu", { name: "New Factory build" }).waitFor();
        found.push(...(await layoutFaults(page, `factory menu (${mode})`)));
        await look("factory-menu");
        await page.getByRole("menuitem", { name: /New skill/ }).click();
        await page.getByRole("button", { name: "Publish skill" }).waitFor();
        await look("factory-build");
        // Its composer, the model and reasoning selects in the theme's colours.
        const composer = page.locator(".tamsu-factory-conversation form");
        await composer.getByRole("combobox", { name: "Tamsu Factory model" }).waitFor();
        found.push(...(await layoutFaults(page, `factory composer (${mode})`)));
        looks.push(await compareLook(page, `factory-composer-${mode}`, composer));
        // An agent's build, on its capabilities.
        await page.evaluate(
          (status) =>
            (window.__answers.desktop_agent_builder_open = { status, session: { id: status.sessionId, messages: [] } }),
          agentBuildStatus(),
        );
        await page.getByRole("button", { name: "Start a new Factory build" }).click();
        await page.getByRole("menuitem", { name: /New agent/ }).click();
        await page.getByRole("tab", { name: "Capabilities" }).click();
        await page.getByRole("region", { name: "Capabilities" }).waitFor();
        await look("factory-capabilities");
        await page.getByRole("tab", { name: "Blueprint" }).click();
        await page.getByRole("tabpanel", { name: "Blueprint" }).waitFor();
        await look("factory-blueprint");
      } else if (name === "Digest") {
        await page.getByRole("heading", { name: "Palette review before Friday" }).waitFor();
        await look("digest");
        await page.getByRole("button", { name: "Calendar", exact: true }).click();
        await page.locator(".digest-month-grid").waitFor();
        await look("calendar");
        // A calendar file read into the import dialog, which stands over the whole page and names the file.
        await page.getByRole("button", { name: "Import ICS" }).click();
        const sheet = page.getByRole("dialog", { name: "Import ICS" });
        const file = sheet.getByLabel("Choose .ics file");
        await file.setInputFiles({
          name: "team.ics",
          mimeType: "text/calendar",
          buffer: Buffer.from("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n"),
        });
        await page.waitForFunction(() =>
          document.querySelector(".digest-import textarea")?.value.includes("VCALENDAR"),
        );
        const named = await file.evaluate((input) => input.files[0]?.name ?? "nothing");
        if (named !== "team.ics")
          found.push(`calendar import (${mode}): the file field names ${named} after team.ics was read`);
        const uncovered = await page.evaluate(() =>
          [...document.querySelectorAll(".digest-page > *:not(.tamsu-sheet-backdrop)")]
            .filter((part) => {
              const box = part.getBoundingClientRect();
              const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
              return box.width > 0 && !top?.closest(".tamsu-sheet-backdrop");
            })
            .map((part) => part.className),
        );
        if (uncovered.length)
          found.push(`calendar import (${mode}): the dialog leaves ${uncovered.join(", ")} uncovered`);
        found.push(...(await layoutFaults(page, `calendar import (${mode})`)));
        await look("calendar-import");
        await sheet.getByRole("button", { name: "Cancel" }).click();
        await sheet.waitFor({ state: "detached" });
      } else {
        await page.getByRole("heading", { name: "Draft the homepage" }).waitFor();
        await look("projects");
      }
    });
    assert.deepEqual(found, []);
    assert.deepEqual(looks.filter(Boolean), []);
    await context.close();
  });
}

/**
 * A signed-in workspace in `mode` at `width`×`height` showing one chat whose messages are `messages` (canonical
 * messages of the session "s1", Bob taking part), the bridge also answering `extra`.
 */
async function openChat(mode, messages, { width = 1280, height = 800, extra = {} } = {}) {
  const reply = await (
    await fetch(`${CLOUD}/v1/cloud/auth/signup`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({
        email: `chat-${mode}-${width}@example.test`,
        password: PASSWORD,
        device: { keyAlgorithm: "p256", publicKey: "k", displayName: "d" },
      }),
    })
  ).json();
  const me = {
    token: reply.session.token,
    accountId: reply.account.accountId,
    expiresAt: reply.session.expiresAt,
    deviceId: null,
  };
  const session = { id: "s1", title: "Files", updatedAtMs: T, messageCount: messages.length };
  const answers = desktopAnswers({
    cloud_session_load: me,
    cloud_account_storage_activate: { accountId: me.accountId, storageRoot: "/tmp/x", requiresReload: false },
    desktop_chat_state: {
      activeSessionId: "s1",
      sessions: [session],
      activeSession: { ...session, messages: [] },
      localAgent: { label: "Tamsu" },
      slashCommands: [],
    },
    desktop_canonical_session_catalog: {
      profile: { id: "p", humanIdentityId: "human:me" },
      identities: [
        { id: "human:me", kind: "human", displayName: "Me" },
        { id: "human:bob", kind: "human", displayName: "Bob" },
      ],
      sessions: [
        {
          id: "s1",
          kind: "self-agent",
          title: "Files",
          status: "active",
          createdByIdentityId: "human:me",
          createdAtMs: T,
          updatedAtMs: T,
        },
      ],
      participants: [{ sessionId: "s1", identityId: "human:bob", role: "member" }],
    },
    desktop_canonical_session_messages: { messages, hasOlder: false },
    ...CHAT_SYNC_ANSWERS,
    ...extra,
  });
  const opened = await openPage(browser, site.url, answers, [
    `localStorage.setItem("tamsu.themeMode.v1", ${JSON.stringify(mode)});`,
  ]);
  await opened.page.clock.setFixedTime(T + 3 * 3600000);
  await opened.page.setViewportSize({ width, height });
  return opened;
}

// A received picture and file where no application on this computer opens the file: the sentence stands under
// the chip, which keeps its width, its whole name and its size on one line, and the picture keeps its place.
for (const mode of ["light", "dark"]) {
  test(`the ${mode} theme: a received file no application opens says so under its chip, the bubble keeping its layout`, async () => {
    const attachments = [
      {
        kind: "image",
        name: "palette.png",
        mimeType: "image/png",
        previewUrl: picture(320, 200),
        localPath: "/home/u/Downloads/palette.png",
        sizeBytes: 4096,
        widthPixels: 320,
        heightPixels: 200,
      },
      {
        kind: "file",
        name: "notes.txt",
        mimeType: "text/plain",
        localPath: "/home/u/Downloads/notes.txt",
        sizeBytes: 36,
      },
    ];
    const { page, context } = await openChat(
      mode,
      [
        {
          id: "m1",
          sessionId: "s1",
          senderIdentityId: "human:bob",
          senderRole: "person",
          messageKind: "text",
          contentText: "",
          content: { attachments },
          status: "sent",
          sequenceNum: 1,
          createdAtMs: T,
        },
      ],
      {
        extra: { desktop_open_external_url: { __error: "External open command failed with status exit status: 4" } },
      },
    );
    const chip = page.getByRole("button", { name: "Open notes.txt" });
    await chip.getByText("36 B").waitFor({ timeout: 10000 });
    await page.locator(".tamsu-peer .tamsu-collage img").evaluate((image) => image.decode());
    const drawn = () =>
      chip.evaluate((button) => ({
        width: Math.round(button.getBoundingClientRect().width),
        cut: [...button.querySelectorAll(".tamsu-chip-base")].some((e) => e.scrollWidth > e.clientWidth + 1),
        sizeLines: new Set([...button.querySelector(".tamsu-chip-meta").getClientRects()].map((r) => Math.round(r.top)))
          .size,
      }));
    const before = await drawn();
    await chip.click();
    const said = page.locator(".tamsu-file-chip-wrap [role=alert]");
    await said.waitFor();
    const found = await layoutFaults(page, `file no application opens (${mode})`);
    const sentence = await said.textContent();
    if (sentence !== "No application on this computer opens notes.txt.") found.push(`the chip says "${sentence}"`);
    const after = await drawn();
    if (after.width !== before.width)
      found.push(`the chip is ${after.width} px wide with the sentence, ${before.width} px without`);
    if (after.cut) found.push("the chip's name is cut with the sentence beside it");
    if (after.sizeLines !== 1) found.push(`the chip's size takes ${after.sizeLines} lines`);
    const chipBox = await chip.boundingBox();
    const saidBox = await said.boundingBox();
    if (saidBox.y < chipBox.y + chipBox.height - 1) found.push("the sentence stands beside the chip, not under it");
    await page.mouse.move(1, 799);
    found.push(...(await violations(page, `file no application opens (${mode})`)));
    const looks = [await compareLook(page, `file-open-failure-${mode}`)];
    await context.close();
    assert.deepEqual(found, []);
    assert.deepEqual(looks.filter(Boolean), []);
  });
}

// On a wide screen a person's message keeps a readable width, as an agent's answer does: a paragraph stays
// a few lines instead of one line across the screen.
for (const mode of ["light", "dark"]) {
  test(`the ${mode} theme: on a 2560 px screen the messages of people keep a readable width`, async () => {
    const text =
      "The palette review moved to Friday morning, so the contrast pass on the buttons, the dark variant's borders and the chart colours can all land before it; tell me which of them you want first and I will start there, then share the screenshots in the crew's folder.";
    const { page, context } = await openChat(
      mode,
      [
        {
          id: "m1",
          sessionId: "s1",
          senderIdentityId: "human:bob",
          senderRole: "person",
          messageKind: "text",
          contentText: text,
          status: "sent",
          sequenceNum: 1,
          createdAtMs: T,
        },
        {
          id: "m2",
          sessionId: "s1",
          senderIdentityId: "human:me",
          senderRole: "user",
          messageKind: "text",
          contentText: text,
          status: "sent",
          sequenceNum: 2,
          createdAtMs: T + 1000,
        },
      ],
      { width: 2560, height: 1440 },
    );
    await page
      .getByRole("log", { name: "Conversation messages" })
      .getByText("The palette review moved")
      .nth(1)
      .waitFor({ timeout: 10000 });
    const found = await layoutFaults(page, `wide conversation (${mode})`);
    const rem = await page.evaluate(() => parseFloat(getComputedStyle(document.documentElement).fontSize));
    for (const width of await page
      .locator("[role=log] .tamsu-bubble")
      .evaluateAll((bubbles) => bubbles.map((b) => Math.round(b.getBoundingClientRect().width))))
      if (width > 46 * rem) found.push(`a person's message is ${width} px wide on a 2560 px screen`);
    found.push(...(await violations(page, `wide conversation (${mode})`)));
    const looks = [await compareLook(page, `conversation-wide-${mode}`)];
    await context.close();
    assert.deepEqual(found, []);
    assert.deepEqual(looks.filter(Boolean), []);
  });
}

/** A picture of soft bands, as a photo stands in the media window. */
function picture(width, height) {
  const image = new Png({ width, height });
  for (let y = 0; y < height; y += 1)
    for (let x = 0; x < width; x += 1) {
      const at = (y * width + x) * 4;
      image.data[at] = 60 + Math.round((140 * x) / width);
      image.data[at + 1] = 110 + Math.round((80 * y) / height);
      image.data[at + 2] = 170 - Math.round((60 * x) / width);
      image.data[at + 3] = 255;
    }
  return `data:image/png;base64,${Png.sync.write(image).toString("base64")}`;
}

/** The answers of a signed-in workspace without any provider, which opens on the provider gate. */
async function gateAnswers(extra = {}) {
  await fetch(`${CLOUD}/__fake/reset`, { method: "POST" });
  await fetch(`${CLOUD}/__fake/next-account?id=acct_look00000001`);
  const signup = await fetch(`${CLOUD}/v1/cloud/auth/signup`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ email: EMAIL, password: PASSWORD, device: { keyAlgorithm: "p256", publicKey: "look" } }),
  });
  const { account, session } = await signup.json();
  const bare = {
    ...lookAnswers(),
    cloud_session_load: {
      token: session.token,
      accountId: account.accountId,
      expiresAt: session.expiresAt,
      deviceId: session.deviceId,
    },
  };
  bare.desktop_auth_state = {
    ...bare.desktop_auth_state,
    hasAnyAuth: false,
    providers: bare.desktop_auth_state.providers.map((p) => ({
      ...p,
      configured: false,
      statusSummary: "",
      options: [],
    })),
  };
  return { ...bare, ...extra };
}

for (const mode of ["light", "dark"]) {
  test(`the ${mode} theme: the provider gate and the media window have no contrast, name or label violation and look as reviewed`, async () => {
    const found = [];
    const looks = [];
    const stored = `localStorage.setItem("tamsu.themeMode.v1", ${JSON.stringify(mode)});`;
    // The gate over a signed-in workspace without any provider.
    const bare = await gateAnswers();
    const gate = await openPage(browser, site.url, bare, [stored]);
    await gate.page.setViewportSize({ width: 1280, height: 800 });
    await gate.page.getByRole("dialog", { name: "Connect a provider" }).waitFor({ timeout: 10000 });
    found.push(...(await violations(gate.page, `provider gate (${mode})`)));
    looks.push(await compareLook(gate.page, `provider-gate-${mode}`));
    await gate.context.close();
    // The media window showing a picture of the conversation.
    const media = await openPage(
      browser,
      `${site.url}?mediaPreview=1&mediaPreviewRequest=r1`,
      desktopAnswers({ desktop_reveal_media_preview_window: null }),
      [stored],
    );
    await media.page.setViewportSize({ width: 960, height: 640 });
    await media.page.waitForFunction(() =>
      window.__calls.some((c) => c[0] === "plugin:event|emit" && c[1]?.event === "tamsu://attachment-media-ready"),
    );
    await media.page.evaluate(
      (png) => {
        window.__emit("tamsu://attachment-media-state", {
          requestId: "r1",
          selectedIndex: 0,
          attachments: [
            { name: "palette.png", mimeType: "image/png", previewUrl: png },
            { name: "notes.png", mimeType: "image/png", previewUrl: png },
          ],
        });
      },
      picture(480, 320),
    );
    await media.page.getByRole("dialog", { name: "Image preview: palette.png" }).getByText("Image 1 of 2").waitFor();
    found.push(...(await violations(media.page, `media window (${mode})`)));
    looks.push(await compareLook(media.page, `media-window-${mode}`));
    await media.context.close();
    assert.deepEqual(found, []);
    assert.deepEqual(looks.filter(Boolean), []);
  });
}

/** How far apart two controls or texts are drawn, in px (0 where they touch or overlap). */
async function gapBetween(a, b) {
  const [x, y] = [await a.boundingBox(), await b.boundingBox()];
  return Math.max(0, x.x - (y.x + y.width), y.x - (x.x + x.width), x.y - (y.y + y.height), y.y - (x.y + x.height));
}

// A local server's panel in the gate: a machine without the server, and one with a model running.
const OLLAMA_FRESH = {
  desktop_ollama_environment: { notes: ["The `ollama` program was not found on the shell's PATH."] },
  desktop_ollama_server_status: { running: false, detail: "Unable to contact Ollama.", version: null },
  desktop_ollama_installed_models: [],
  desktop_ollama_running_model_ids: [],
};
const OLLAMA_RUNNING = {
  desktop_ollama_environment: { cliPath: "/usr/local/bin/ollama", cliSource: "shell PATH", notes: [] },
  desktop_ollama_server_status: { running: true, detail: "Ollama is running (0.9.0).", version: "0.9.0" },
  desktop_ollama_installed_models: [
    { id: "llama3.2:latest", name: "llama3.2:latest", size: "1.88 GB", family: "llama", parameterSize: "3.2B" },
    { id: "qwen3:8b", name: "qwen3:8b", size: "4.87 GB", family: "qwen3", parameterSize: "8.2B" },
  ],
  desktop_ollama_running_model_ids: ["llama3.2:latest"],
};
const LM_STUDIO_RUNNING = {
  desktop_lm_studio_environment: {
    appPath: "/home/u/Applications/LM-Studio-0.3.9-x64.AppImage",
    homePath: "/home/u/.lmstudio",
    binPath: "/home/u/.lmstudio/bin",
    cliPath: "/home/u/.lmstudio/bin/lms",
    cliSource: "lm-studio-home",
    cliInShellPath: true,
    notes: [],
  },
  desktop_lm_studio_server_status: { running: true, detail: "The server is running on port 1234." },
  desktop_lm_studio_catalog_models: [],
  desktop_lm_studio_installed_models: [
    { id: "qwen/qwen3-8b", name: "Qwen3 8B", size: "4.68 GB", architecture: "qwen3" },
  ],
  desktop_lm_studio_loaded_model_ids: ["qwen/qwen3-8b"],
};

for (const mode of ["light", "dark"]) {
  test(`the ${mode} theme: the local servers' setup panels keep their buttons apart from their captions and each other, have no contrast, name or label violation and look as reviewed`, async () => {
    const found = [];
    const looks = [];
    const gaps = [];
    const stored = `localStorage.setItem("tamsu.themeMode.v1", ${JSON.stringify(mode)});`;
    const panel = async (server, label, answers, name, measure) => {
      const bare = await gateAnswers(answers);
      const ollama = bare.desktop_auth_state.providers.find((p) => p.id === "ollama");
      bare.desktop_auth_state.providers = [
        ...bare.desktop_auth_state.providers.filter((p) => p.id !== "lm-studio"),
        { ...ollama, id: "lm-studio", label: "LM Studio" },
      ];
      const { page, context } = await openPage(browser, site.url, bare, [stored]);
      // Tall enough for the whole panel to stand in the gate unscrolled.
      await page.setViewportSize({ width: 1280, height: 2000 });
      const gate = page.getByRole("dialog", { name: "Connect a provider" });
      await gate.getByRole("button", { name: server, exact: true }).click({ timeout: 20000 });
      const setup = gate.getByLabel(label, { exact: true });
      await measure(setup);
      found.push(...(await violations(page, `${name} (${mode})`)));
      looks.push(await compareLook(page, `${name}-${mode}`, setup));
      await context.close();
    };
    await panel("Ollama", "Ollama setup", OLLAMA_FRESH, "ollama-setup-fresh", async (setup) => {
      const next = setup.getByRole("button", { name: "Install Ollama" }).first();
      const caption = setup.getByText("Download and install Ollama with the official bash installer.");
      gaps.push(["Install Ollama ~ its caption", await gapBetween(next, caption)]);
    });
    // The running model's row: its Running button and the one beside it.
    const besideRunning = (model, other) => async (setup) => {
      const installed = setup.getByRole("region", { name: "Installed locally" });
      const row = installed.getByRole("listitem").filter({ hasText: model });
      const running = row.getByRole("button", { name: "Running", exact: true });
      await running.waitFor();
      gaps.push([`Running ~ ${other}`, await gapBetween(running, row.getByRole("button", { name: other }))]);
    };
    await panel(
      "Ollama",
      "Ollama setup",
      OLLAMA_RUNNING,
      "ollama-setup-running",
      besideRunning("llama3.2:latest", "Remove"),
    );
    await panel(
      "LM Studio",
      "LM Studio setup",
      LM_STUDIO_RUNNING,
      "lm-studio-setup-running",
      besideRunning("qwen/qwen3-8b", "Details"),
    );
    assert.deepEqual(
      gaps.filter(([, gap]) => gap < 4),
      [],
      "controls and captions stand at least 4 px apart",
    );
    assert.deepEqual(found, []);
    assert.deepEqual(looks.filter(Boolean), []);
  });
}

async function cloudCall(method, path, token, body) {
  const reply = await fetch(CLOUD + path, {
    method,
    headers: { "content-type": "application/json", ...(token ? { authorization: `Bearer ${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return reply.json();
}

async function callAccount(id, email, displayName) {
  await fetch(`${CLOUD}/__fake/next-account?id=${id}`);
  const reply = await cloudCall("POST", "/v1/cloud/auth/signup", null, {
    email,
    password: PASSWORD,
    displayName,
    device: { keyAlgorithm: "p256", publicKey: "look" },
  });
  return {
    token: reply.session.token,
    accountId: reply.account.accountId,
    expiresAt: reply.session.expiresAt,
    deviceId: null,
  };
}

// The call window is dark whichever theme the user chose: both choices draw the same reviewed pictures.
for (const mode of ["light", "dark"]) {
  test(`with the ${mode} theme chosen, the call window ringing and in a call has no contrast, name or label violation and looks as reviewed`, async () => {
    const found = [];
    const looks = [];
    // Ana calls Ben by video in their direct conversation, and waits in the call's room.
    await fetch(`${CLOUD}/__fake/reset`, { method: "POST" });
    const ana = await callAccount("acct_lookana00001", "ana@example.test", "Ana Lima");
    const ben = await callAccount("acct_lookben00001", "ben@example.test", "Ben Okafor");
    const { conversation } = await cloudCall("POST", "/v2/chat/conversations", ana.token, {
      kind: "direct",
      member_account_ids: [ben.accountId],
      client_session_id: "look-call",
      client_operation_id: "look-call",
    });
    const started = await cloudCall("POST", `/v2/chat/conversations/${conversation.id}/calls`, ana.token, {
      kind: "video",
      client_operation_id: "look-call-1",
    });
    const address = new URL(started.media.url);
    address.searchParams.set("access_token", started.media.token);
    const room = new WebSocket(address.toString());
    await new Promise((resolve, reject) => room.once("message", resolve).once("error", reject));
    // Ben's call window, handed the ringing call as the main window hands it.
    const stored = `localStorage.setItem("tamsu.themeMode.v1", ${JSON.stringify(mode)});`;
    const { page, context } = await openPage(
      browser,
      `${site.url}?callWindow=1&callWindowRequest=r1`,
      desktopAnswers({ cloud_session_load: ben }),
      [stored],
    );
    await page.setViewportSize({ width: 960, height: 720 });
    await page.waitForFunction(() =>
      window.__calls.some((c) => c[0] === "plugin:event|emit" && c[1]?.event === "tamsu://call-window-ready"),
    );
    const request = {
      requestId: "r1",
      account: ben.accountId,
      call: started.call,
      sessionId: "look-call",
      requiresAnswer: true,
      conversation: { id: "look-call", canonicalSessionId: "look-call", name: "Ana Lima" },
    };
    await page.evaluate((payload) => window.__emit("tamsu://call-window-state", payload), request);
    await page.getByText("Incoming video call").waitFor();
    found.push(...(await violations(page, `call window, incoming (${mode})`)));
    looks.push(await compareLook(page, "call-incoming"));
    // Answered: the call runs, with its controls. The page's clock stands still from the answer on, so the
    // call is connected at that time (the caller is in the room already), and then a minute and five seconds later.
    const answered = Date.now();
    await page.clock.setFixedTime(answered);
    await page.getByRole("button", { name: "Answer call" }).click();
    const surface = page.getByRole("dialog", { name: "Ana Lima call" });
    await surface.locator(".app-call-status", { hasText: "Connected · 0:00" }).waitFor({ timeout: 10000 });
    await page.clock.setFixedTime(answered + 65000);
    await surface.locator(".app-call-status", { hasText: "Connected · 1:05" }).waitFor();
    found.push(...(await violations(page, `call window, connected (${mode})`)));
    found.push(...(await focusRingFaults(page, `call window, connected (${mode})`)));
    looks.push(await compareLook(page, "call-connected"));
    await surface.getByRole("button", { name: "Choose call devices" }).click();
    await page.getByRole("menu", { name: "Call devices" }).getByRole("menuitemradio").first().waitFor();
    found.push(...(await violations(page, `call window, devices (${mode})`)));
    looks.push(await compareLook(page, "call-devices"));
    await page.keyboard.press("Escape");
    // The smallest call window still holds the surface.
    await page.setViewportSize({ width: 480, height: 480 });
    found.push(...(await layoutFaults(page, `call window at 480×480 (${mode})`)));
    await surface.getByRole("button", { name: "End call" }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c[0] === "plugin:window|destroy"));
    room.close();
    await context.close();
    assert.deepEqual(found, []);
    assert.deepEqual(looks.filter(Boolean), []);
  });
}

// The main window's own call surfaces: the bar of a call that could not start, the card of a call ringing, the card of the call folded away in its
// separate window, the banner of the account's call that runs on another of its devices, and a group's meeting.
for (const mode of ["light", "dark"]) {
  test(`the ${mode} theme: the main window's call error bar, incoming call card, folded call card, call banner and group meeting banner have no contrast, name or label violation and look as reviewed`, async () => {
    const found = [];
    const looks = [];
    await fetch(`${CLOUD}/__fake/reset`, { method: "POST" });
    const ana = await callAccount("acct_lookana00001", "ana@example.test", "Ana Lima");
    const ben = await callAccount("acct_lookben00001", "ben@example.test", "Ben Okafor");
    const asked = await cloudCall("POST", "/v1/cloud/contacts/requests", ana.token, { peerAccountId: ben.accountId });
    await cloudCall("POST", `/v1/cloud/contacts/requests/${asked.request.requestId}/accept`, ben.token, {});
    const stored = `localStorage.setItem("tamsu.themeMode.v1", ${JSON.stringify(mode)});`;
    // Ben's group with Ana, kept on this device.
    const crew = "session:group:look-crew";
    const person = (account, displayName) => ({ id: `human:${account.accountId}`, kind: "human", displayName });
    const catalog = {
      profile: { id: "p", humanIdentityId: `human:${ben.accountId}` },
      identities: [person(ana, "Ana Lima"), person(ben, "Ben Okafor")],
      sessions: [
        {
          id: crew,
          kind: "group",
          title: "Look crew",
          status: "active",
          createdByIdentityId: `human:${ana.accountId}`,
          metadata: { customName: "Look crew" },
          createdAtMs: T,
          updatedAtMs: T,
        },
      ],
      participants: [
        { sessionId: crew, identityId: `human:${ana.accountId}`, role: "admin" },
        { sessionId: crew, identityId: `human:${ben.accountId}`, role: "member" },
      ],
    };
    const answers = desktopAnswers({
      ...CHAT_SYNC_ANSWERS,
      cloud_session_load: ben,
      cloud_account_storage_activate: { accountId: ben.accountId, storageRoot: "/tmp/x", requiresReload: false },
      desktop_canonical_session_catalog: catalog,
    });
    const { page, context } = await openPage(browser, site.url, answers, [stored]);
    await page.clock.setFixedTime(T + 3 * 3600000);
    await page.setViewportSize({ width: 1280, height: 800 });
    // Ben's direct chat with Ana, opened from her details.
    await page.getByRole("button", { name: "Contacts" }).click();
    await page.getByRole("region", { name: "Other users" }).getByRole("button", { name: /Ana/ }).click();
    await page
      .getByRole("region", { name: "Ana Lima contact details" })
      .getByRole("button", { name: "Message" })
      .click();
    // Ben's call cannot start: the cloud refuses to open the chat it runs in, and the window says so.
    await fetch(`${CLOUD}/__fake/script`, {
      method: "POST",
      body: JSON.stringify({
        method: "POST",
        path: "/v2/chat/conversations",
        status: 503,
        body: { errorCode: "unavailable", message: "Calls are unavailable right now." },
      }),
    });
    await page.getByRole("button", { name: "Start voice call" }).click();
    const refused = page.getByRole("alert").filter({ hasText: "Connection lost" });
    await refused.waitFor({ timeout: 10000 });
    found.push(...(await violations(page, `call error bar (${mode})`)));
    looks.push(await compareLook(page, `call-error-${mode}`));
    await refused.getByRole("button", { name: "Dismiss call error" }).click();
    await refused.waitFor({ state: "detached" });
    // Ana calls Ben in it: his window rings.
    const sessionId = `session:direct-person:${[ana.accountId, ben.accountId].sort().join(":")}`;
    const { conversation } = await cloudCall("POST", "/v2/chat/conversations", ana.token, {
      kind: "direct",
      member_account_ids: [ben.accountId],
      client_session_id: sessionId,
      client_operation_id: "look-main-call",
    });
    const ringing = await cloudCall("POST", `/v2/chat/conversations/${conversation.id}/calls`, ana.token, {
      kind: "video",
      client_operation_id: "look-main-call-1",
    });
    const card = page.getByRole("dialog", { name: "Incoming call from Ana Lima" });
    // No back end relays the cloud's call events here: the window reads the account's calls when it comes to the front.
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await card.waitFor({ timeout: 10000 });
    found.push(...(await violations(page, `incoming call card (${mode})`)));
    looks.push(await compareLook(page, `call-incoming-card-${mode}`));
    // The call window the main window opened says it is ready and folds itself away.
    const opened = await page.evaluate(
      () => window.__calls.find((c) => c[0] === "plugin:webview|create_webview_window")?.[1]?.options?.url ?? null,
    );
    const requestId = new URL(opened, site.url).searchParams.get("callWindowRequest");
    await page.evaluate((id) => window.__emit("tamsu://call-window-ready", { requestId: id }), requestId);
    await card.waitFor({ state: "detached" });
    await page.evaluate(() => window.__emit("tamsu://call-window-visibility", { folded: true }));
    await page.getByRole("region", { name: "Call active in a separate window" }).waitFor();
    found.push(...(await violations(page, `folded call card (${mode})`)));
    looks.push(await compareLook(page, `call-folded-${mode}`));
    // Once that call is over, Ben calls Ana from his phone: the call can be moved here.
    await cloudCall("POST", `/v2/calls/${ringing.call.id}/end`, ana.token, {});
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.getByRole("region", { name: "Call active in a separate window" }).waitFor({ state: "detached" });
    const phone = await cloudCall("POST", "/v1/cloud/auth/login", null, {
      email: "ben@example.test",
      password: PASSWORD,
      device: { keyAlgorithm: "p256", publicKey: "phone", displayName: "Phone" },
    });
    await cloudCall("POST", `/v2/chat/conversations/${conversation.id}/calls`, phone.session.token, {
      kind: "voice",
      client_operation_id: "look-main-call-2",
    });
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page
      .getByRole("status", { name: "Ana Lima · Voice call" })
      .getByRole("button", { name: "Move here" })
      .waitFor({ timeout: 10000 });
    found.push(...(await violations(page, `call banner (${mode})`)));
    looks.push(await compareLook(page, `call-banner-${mode}`));
    // That call over, Ana holds a meeting in the group: its conversation's header offers to join it.
    await cloudCall(
      "POST",
      `/v2/calls/${(await cloudCall("GET", "/v2/calls/active", phone.session.token)).calls[0].call.id}/end`,
      phone.session.token,
      {},
    );
    const group = await cloudCall("POST", "/v2/chat/conversations", ana.token, {
      kind: "group",
      member_account_ids: [ben.accountId],
      shared_title: "Look crew",
      client_session_id: crew,
      client_operation_id: "look-crew",
    });
    await cloudCall("POST", `/v2/chat/conversations/${group.conversation.id}/calls`, ana.token, {
      kind: "meeting",
      client_operation_id: "look-crew-1",
    });
    await page.getByRole("button", { name: "Chats" }).click();
    await page.getByRole("tab", { name: "Contact" }).click();
    await page
      .getByRole("button", { name: /Look crew/ })
      .first()
      .click();
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page
      .getByRole("status", { name: "Group call · Video chat" })
      .getByRole("button", { name: "Join" })
      .waitFor({ timeout: 10000 });
    found.push(...(await violations(page, `group meeting banner (${mode})`)));
    looks.push(await compareLook(page, `call-meeting-banner-${mode}`));
    await context.close();
    assert.deepEqual(found, []);
    assert.deepEqual(looks.filter(Boolean), []);
  });
}

// The smallest window the workspace allows (with its session rail), a wide
// laptop, a 4K screen, and the smallest window with text at twice its size.
const SIZES = [
  { width: 980, height: 680 },
  { width: 1440, height: 900 },
  { width: 3840, height: 2160 },
  { width: 980, height: 680, text: "200%" },
  { width: 720, height: 450 },
];
for (const size of SIZES) {
  const label = `${size.width}×${size.height}${size.text ? ` at ${size.text} text` : ""}`;
  test(`at ${label} every page fits its window: nothing wider than it, no control cut or spilling`, async () => {
    const { page, context } = await open("light", size);
    const found = [];
    await page.getByText("Welcome to Tamsu").waitFor();
    found.push(...(await layoutFaults(page, `sign-in (${label})`)));
    await signUp(page);
    found.push(...(await layoutFaults(page, `sign-up (${label})`)));
    await enter(page);
    if (process.env.TAMSU_LOOK_SHOTS)
      await page.screenshot({ path: `${process.env.TAMSU_LOOK_SHOTS}/conversation-${label}.png` });
    found.push(...(await layoutFaults(page, `conversation (${label})`)));
    // From the workspace's smallest window up, the header and the composer's tools leave the transcript its room.
    if (!size.text && size.width >= 980)
      for (const [part, selector] of [
        ["header", ".tamsu-conversation-header"],
        ["composer's tools", ".tamsu-composer-controls"],
      ]) {
        const rows = await rowsOf(page.locator(selector));
        if (rows > 1) found.push(`conversation (${label}): ${rows} rows of the ${part}`);
      }
    await openSettings(page);
    await forEachSettingsSection(page, async (name) => {
      if (process.env.TAMSU_LOOK_SHOTS)
        await page.screenshot({ path: `${process.env.TAMSU_LOOK_SHOTS}/settings-${name}-${label}.png` });
      found.push(...(await layoutFaults(page, `settings, ${name} (${label})`)));
    });
    await closeSettings(page);
    await forEachPage(page, async (name) => {
      if (process.env.TAMSU_LOOK_SHOTS)
        await page.screenshot({ path: `${process.env.TAMSU_LOOK_SHOTS}/${name}-${label}.png` });
      found.push(...(await layoutFaults(page, `${name} (${label})`)));
      // The project's conversation keeps the main column's minimum beside the project list, in a window no smaller
      // than the workspace's minimum.
      const column = name === "Projects" ? Math.round((await page.locator(".project-main").boundingBox()).width) : 600;
      if (column < 600 && size.width >= 980)
        found.push(`${name} (${label}): the project's conversation is ${column} px wide`);
    });
    assert.deepEqual(found, []);
    await context.close();
  });
}
