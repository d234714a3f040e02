// The page's polls of whole seconds share one timer: each runs on the tick of
// its period, counted from when it started, so all that fall due in the same
// second run in one wake of the page instead of one wake each (the turn
// supervisor ticks every second, so every other poll joins its wake).
const SECOND = 1000;

interface Job {
  ticks: number;
  left: number;
  run: () => void;
  // The tick it was started in (0: between ticks): that tick does not count for it.
  startedIn: number;
}

// Same for every window: one timer serves the page; each job is its owner's.
const jobs = new Set<Job>();
// The tick running now, 0 between ticks.
let ticking = 0;
let ticks = 0;
let timer: ReturnType<typeof setInterval> | null = null;
// The timer functions the base tick runs on: a job started after they were replaced (a test's
// fake clock) moves the base tick to the ones now in use, with the jobs already on it.
let started: { set: typeof setInterval; clear: typeof clearInterval } | null = null;

// Walks the set in place: a job stopped meanwhile is skipped by the walk, one started is passed over.
function tick() {
  ticking = ticks += 1;
  for (const job of jobs) {
    if (job.startedIn === ticking || (job.left -= 1) > 0) continue;
    job.left = job.ticks;
    try {
      job.run();
    } catch (error) {
      // Reported as its own timer's failure would be, without keeping the others from running.
      queueMicrotask(() => {
        throw error;
      });
    }
  }
  ticking = 0;
}

function stopBase() {
  // Called bare: the window's timer functions refuse any other `this`.
  const clear = started?.clear;
  if (timer !== null && clear) clear(timer);
  timer = null;
}

/** Runs `run` every `periodMs` until the returned function is called, as `setInterval` does. */
export function every(periodMs: number, run: () => void): () => void {
  if (!(periodMs > 0) || periodMs % SECOND !== 0) {
    const own = setInterval(run, periodMs);
    return () => clearInterval(own);
  }
  const job: Job = { ticks: periodMs / SECOND, left: periodMs / SECOND, run, startedIn: ticking };
  jobs.add(job);
  if (timer !== null && started?.set !== setInterval) stopBase();
  if (timer === null) {
    started = { set: setInterval, clear: clearInterval };
    timer = setInterval(tick, SECOND);
  }
  return () => {
    if (jobs.delete(job) && jobs.size === 0) stopBase();
  };
}
