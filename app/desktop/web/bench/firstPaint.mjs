// First paint of the built interface in chromium (the reference the
// desktop's web view is measured against, bench/desktopFirstPaint.mjs): the
// median of ten loads, as chromium's first contentful paint and as the first
// animation frame that holds the gate's heading.
// TAMSU_WEB_DIST=<built folder> node bench/firstPaint.mjs
import { desktopAnswers, launch, openPage, serveDist } from "../browser/support.mjs";
import { HEADING, describe, watchForHeading } from "./headingFrame.mjs";

const LOADS = 10;
const watch = `(${watchForHeading.toString()})(${JSON.stringify(HEADING)}, (seen) => { window.__tamsuHeading = seen; });`;
const site = await serveDist();
const browser = await launch();
const paints = [];
const frames = [];
for (let i = 0; i < LOADS; i += 1) {
  const { page, context } = await openPage(browser, site.url, desktopAnswers(), [watch]);
  await page.getByText(HEADING).waitFor();
  const seen = await page.waitForFunction(() => window.__tamsuHeading).then((handle) => handle.jsonValue());
  const paint = await page
    .waitForFunction(
      () => performance.getEntriesByType("paint").find((e) => e.name === "first-contentful-paint")?.startTime,
    )
    .then((handle) => handle.jsonValue());
  if (seen.already) throw new Error("the heading was there before the page's scripts");
  paints.push(paint);
  frames.push(seen.frame);
  await context.close();
}
await browser.close();
await site.close();
console.log(`chromium first contentful paint, median of ${LOADS}: ${describe(paints)}`);
console.log(`chromium first frame holding "${HEADING}", median of ${LOADS}: ${describe(frames)}`);
