// The page side of the first-paint benches: from the time it is started, it
// looks at each animation frame for the gate's heading and reports that
// frame's time (from the page's navigation start), whether the heading was
// there already when it started (then the time says nothing). WebKitGTK lists
// "paint" entries but records none, so for the desktop's web view the frame
// that first holds the heading is the figure; chromium reports it beside its
// first contentful paint, to show how the two compare.
export const HEADING = "Welcome to Tamsu";

export function watchForHeading(heading, report) {
  const present = () => Boolean(document.body?.textContent.includes(heading));
  const already = present();
  const look = (frame) => {
    if (!present()) return void requestAnimationFrame(look);
    report({ already, frame });
  };
  requestAnimationFrame(look);
}

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return { median: sorted[Math.floor(sorted.length / 2)], min: sorted[0], max: sorted[sorted.length - 1] };
}

export function describe(values) {
  const { median: middle, min, max } = median(values);
  return `${middle.toFixed(1)} ms (min ${min.toFixed(1)}, max ${max.toFixed(1)})`;
}
