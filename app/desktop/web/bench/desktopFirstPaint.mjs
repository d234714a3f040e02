// First paint of the interface in the desktop's own window, to set beside
// chromium's (bench/firstPaint.mjs): the real program on a private Xvfb
// display, started ten times through WebKitWebDriver as the window flows
// start it, each time with an empty HOME, until its page shows the gate's
// heading. WebKitGTK records no paint entries, so the figure is the first
// animation frame holding the heading (from the page's navigation start;
// chromium prints the same figure beside its first contentful paint). Beside
// it, the wall time from asking the driver for the window to that frame. In
// the last window it then times the bridge both ways with 20 KB: a command
// carrying 20 KB of arguments, and an event of 20 KB the page emits and hears
// back (WebKit's clock there counts whole milliseconds, so each figure is a
// batch of ten calls, divided).
// TAMSU_DESKTOP_BIN=<build>/app/desktop/backend/tamsu-desktop node bench/desktopFirstPaint.mjs
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { HEADING, describe, watchForHeading } from "./headingFrame.mjs";

const binary = process.env.TAMSU_DESKTOP_BIN;
if (!binary) throw new Error("TAMSU_DESKTOP_BIN names the desktop program");
const LAUNCHES = Number(process.env.LAUNCHES ?? 10);

const children = [];
const end = (child) => {
  if (child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(-child.pid, "SIGKILL");
  } catch {
    child.kill("SIGKILL");
  }
};
const cleanup = () => children.forEach(end);
process.on("exit", cleanup);

// Xvfb writes the display it took to -displayfd once it accepts clients (no GLX: software drawing either way).
async function startDisplay() {
  const xvfb = spawn(
    "Xvfb",
    ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1920x1200x24", "-extension", "GLX"],
    { stdio: ["ignore", "ignore", "ignore", "pipe"] },
  );
  children.push(xvfb);
  let number = "";
  for await (const chunk of xvfb.stdio[3]) {
    number += chunk.toString();
    if (number.includes("\n")) break;
  }
  return `:${number.trim()}`;
}

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const display = await startDisplay();
let base = "";

async function call(method, path, body) {
  const reply = await fetch(base + path, {
    method,
    headers: body ? { "content-type": "application/json" } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  return (await reply.json()).value;
}

// The driver starts the program with its own environment, so each launch has a driver of its own.
async function startDriver(env) {
  const port = await freePort();
  // A group of its own: ending it ends the program and WebKit's processes too.
  const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    stdio: "ignore",
    env,
    detached: true,
  });
  children.push(driver);
  base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 400; i += 1) {
    try {
      await call("GET", "/status");
      return driver;
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  }
  throw new Error("WebKitWebDriver did not start");
}

// Started as soon as the driver lets a script run; the heading comes later than that (checked).
const WATCH = `const done = arguments[arguments.length - 1];
(${watchForHeading.toString()})(${JSON.stringify(HEADING)}, done);`;

// 30 batches of ten sequential calls each way, in the page.
const ROUND_TRIPS = `const done = arguments[arguments.length - 1];
const bridge = window.__TAMSU__;
const text = "x".repeat(20 * 1024);
let heard = null;
// Two seconds first: the page's own start (sign-in checks, sync) is over by then.
new Promise((settled) => setTimeout(settled, 2000)).then(() => bridge.listen("tamsu://bench-echo", () => heard && heard())).then(async () => {
  const command = [];
  const event = [];
  for (let batch = 0; batch < 30; batch += 1) {
    let start = performance.now();
    for (let i = 0; i < 10; i += 1) await bridge.invoke("plugin:app|version", { text });
    command.push((performance.now() - start) / 10);
    start = performance.now();
    for (let i = 0; i < 10; i += 1) {
      await new Promise((resolve, reject) => {
        heard = resolve;
        bridge.invoke("plugin:event|emit", { event: "tamsu://bench-echo", payload: text }).catch(reject);
      });
    }
    event.push((performance.now() - start) / 10);
  }
  done({ command, event });
}).catch((error) => done({ error: JSON.stringify(error) }));`;

const frames = [];
const walls = [];
let trips = null;
for (let launch = 0; launch < LAUNCHES; launch += 1) {
  const home = mkdtempSync(join(tmpdir(), "tamsu-paint-"));
  const env = { ...process.env, HOME: home, DISPLAY: display, GDK_BACKEND: "x11", NO_AT_BRIDGE: "1" };
  delete env.WAYLAND_DISPLAY;
  for (const name of ["XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"]) {
    env[name] = join(home, name);
    mkdirSync(env[name]);
  }
  const driver = await startDriver(env);
  const asked = Date.now();
  const session = await call("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation"] } } },
  });
  if (!session?.sessionId) throw new Error(`no window: ${JSON.stringify(session)}`);
  const seen = await call("POST", `/session/${session.sessionId}/execute/async`, { script: WATCH, args: [] });
  if (seen?.already !== false || typeof seen.frame !== "number") throw new Error(`no figure: ${JSON.stringify(seen)}`);
  const origin = await call("POST", `/session/${session.sessionId}/execute/sync`, {
    script: "return performance.timeOrigin;",
    args: [],
  });
  frames.push(seen.frame);
  walls.push(origin + seen.frame - asked);
  if (launch === LAUNCHES - 1)
    trips = await call("POST", `/session/${session.sessionId}/execute/async`, { script: ROUND_TRIPS, args: [] });
  await call("DELETE", `/session/${session.sessionId}`);
  const ended = new Promise((resolve) => (driver.exitCode === null ? driver.once("exit", resolve) : resolve()));
  end(driver);
  await ended;
  rmSync(home, { recursive: true, force: true });
}
cleanup();
console.log(`desktop first frame holding "${HEADING}", median of ${LAUNCHES}: ${describe(frames)}`);
console.log(`desktop window asked for to that frame, median of ${LAUNCHES}: ${describe(walls)}`);
if (!trips?.command) throw new Error(`no round trips: ${JSON.stringify(trips)}`);
console.log(`bridge command with 20 KB of arguments, median of 30 batches of 10: ${describe(trips.command)}`);
console.log(`bridge event of 20 KB emitted and heard back, median of 30 batches of 10: ${describe(trips.event)}`);
process.exit(0);
