// First paint of the built interface in chromium (the reference the
// desktop's web view is measured against): the median of ten loads.
// TAMSU_WEB_DIST=<built folder> node bench/firstPaint.mjs
import { desktopAnswers, launch, openPage, serveDist } from "../browser/support.mjs";

const site = await serveDist();
const browser = await launch();
const times = [];
for (let i = 0; i < 10; i += 1) {
  const { page, context } = await openPage(browser, site.url, desktopAnswers());
  await page.getByText("Welcome to Tamsu").waitFor();
  const paint = await page.evaluate(() => performance.getEntriesByType("paint").find((e) => e.name === "first-contentful-paint")?.startTime ?? null);
  times.push(paint);
  await context.close();
}
await browser.close();
await site.close();
times.sort((a, b) => a - b);
console.log(`chromium first contentful paint, median of 10: ${times[5].toFixed(1)} ms (min ${times[0].toFixed(1)}, max ${times[9].toFixed(1)})`);
