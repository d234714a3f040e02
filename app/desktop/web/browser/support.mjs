// Chromium (Debian's, through playwright-core) on the built interface,
// served from 127.0.0.1, with a stand-in for the desktop's bridge added
// before any page script runs: its commands answer from a table the test
// fills, and its HTTP operations go out through node, as the back end's do.
import { createServer } from "node:http";
import { chmodSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { deflateSync } from "node:zlib";
import { chromium } from "playwright-core";
import { createFakeCloud } from "../fakes/fake-cloud.mjs";

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".webp": "image/webp",
  ".json": "application/json",
};

export function distFolder() {
  const dist = process.env.TAMSU_WEB_DIST;
  if (!dist) throw new Error("TAMSU_WEB_DIST names the built interface");
  return dist;
}

// The cloud origin the end-to-end bundle was built for (CMake names it; by
// hand, the e2e mode's own file).
export const BUNDLE_CLOUD = new URL(
  process.env.TAMSU_WEB_CLOUD_ORIGIN ??
    readFileSync(new URL("../.env.e2e", import.meta.url), "utf8")
      .match(/^VITE_TAMSU_CLOUD_API_BASE=(.*)$/m)[1]
      .trim(),
).origin;

// A file's fake cloud listens on a port of its own, so the files run side by
// side and beside the window flows, which hold the bundle's fixed port. The
// page still addresses the bundle's origin: chromium maps that host and port
// to the file's cloud (or, in a file without one, to nothing), and the
// bridge's HTTP operations are sent there from node.
let cloudOrigin = null;

// The file's fake cloud, started before `launch`; `origin` is its real
// address, for the test's own requests to it.
export async function startCloud() {
  const cloud = createFakeCloud();
  cloudOrigin = `http://127.0.0.1:${await cloud.listen(0)}`;
  return { cloud, origin: cloudOrigin };
}

function toFileCloud(url) {
  const address = new URL(url);
  if (address.origin !== BUNDLE_CLOUD) return url;
  if (cloudOrigin === null) throw new TypeError(`fetch failed: no fake cloud answers ${url} in this file`);
  return cloudOrigin + address.pathname + address.search;
}

async function nodeFetch(r) {
  const reply = await fetch(toFileCloud(r.url), {
    method: r.method,
    headers: r.headers,
    body: r.body ? Buffer.from(r.body, "base64") : undefined,
    redirect: "manual",
  });
  const headers = [];
  reply.headers.forEach((v, k) => headers.push([k, v]));
  return { status: reply.status, headers, body: Buffer.from(await reply.arrayBuffer()).toString("base64") };
}

export async function serveDist(dist = distFolder()) {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    let file = join(dist, path);
    let bytes;
    try {
      bytes = await readFile(file);
    } catch {
      file = join(dist, "index.html");
      bytes = await readFile(file);
    }
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" }).end(bytes);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

// `args`: more chromium switches (the fake camera of the video tests).
// Chromium gets a runtime folder of its own, removed when it ends: without
// one its audio client keeps a pulse-* folder in the temporary folder.
export async function launch(args = []) {
  const cloud = new URL(BUNDLE_CLOUD);
  const target = cloudOrigin === null ? "~NOTFOUND" : new URL(cloudOrigin).host;
  const mapping = `--host-resolver-rules=MAP ${cloud.hostname}:${cloud.port} ${target}`;
  const runtime = mkdtempSync(join(tmpdir(), "tamsu-browser-runtime-"));
  chmodSync(runtime, 0o700);
  const remove = () => rmSync(runtime, { recursive: true, force: true });
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: process.env.TAMSU_CHROMIUM ?? "/usr/bin/chromium",
      headless: true,
      args: ["--no-sandbox", "--disable-gpu", mapping, ...args],
      env: { ...process.env, XDG_RUNTIME_DIR: runtime },
    });
  } catch (e) {
    remove();
    throw e;
  }
  browser.on("disconnected", remove);
  return browser;
}

// The bridge stand-in; `answers` maps command names to JSON values (a value
// {"__error": text} rejects with the text; {"__after": command, before, then}
// answers `then` once that command was called; {"__byArg": name, values, otherwise} answers
// values[String(args[name])], else `otherwise`). Calls are recorded in window.__calls.
// With `windows`, the window and event operations go to the test's window
// host (see openWindows) and the window's label is the page's "__label" query.
function bridgeScript(answers, windows = false) {
  return `(() => {
    // the shell injects its bridge into the top frame only
    if (window.top !== window) return;
    const answers = ${JSON.stringify(answers)};
    const windows = ${windows};
    const label = (windows && new URLSearchParams(location.search).get("__label")) || "main";
    const calls = [];
    const listeners = new Map();
    const requests = new Map();
    let next = 1;
    window.__calls = calls;
    window.__answers = answers;
    window.__emit = (event, payload) => { for (const h of listeners.get(event) || []) h({ event, payload }); };
    const invoke = async (name, args) => {
      calls.push([name, args ?? null]);
      if (name === "plugin:http|fetch" && args.send) {
        // Sent at once, the head answered with the whole body.
        const reply = await window.__nodeFetch(args);
        return { status: reply.status, statusText: "", url: args.url, headers: reply.headers, rid: next++, body: { data: reply.body, done: true } };
      }
      if (name === "plugin:http|fetch") { const rid = next++; requests.set(rid, args); return rid; }
      if (name === "plugin:http|fetch_send") {
        const r = requests.get(args.rid);
        const reply = await window.__nodeFetch(r);
        requests.set(args.rid, reply);
        return { status: reply.status, statusText: "", url: r.url, headers: reply.headers, rid: args.rid };
      }
      if (name === "plugin:http|fetch_read_body") { const reply = requests.get(args.rid); requests.delete(args.rid); return { data: reply.body, done: true }; }
      if (windows && name === "plugin:webview|create_webview_window") return window.__windowHost("create", args.options);
      if (windows && name === "plugin:event|emit") return window.__windowHost("emit", args);
      if (windows && name === "plugin:event|emit_to") return window.__windowHost("emit_to", args);
      if (windows && name === "plugin:window|get_all_windows") return window.__windowHost("labels", {});
      if (windows && (name === "plugin:window|destroy" || name === "plugin:window|close")) return window.__windowHost("destroy", { label: args?.label ?? label });
      if (name.startsWith("plugin:")) return null;
      if (name in window.__answers) {
        const a = window.__answers[name];
        if (a && typeof a === "object" && "__error" in a) throw a.__error;
        if (a && typeof a === "object" && "__store" in a) { window.__answers[a.__store] = args; return null; }
        if (a && typeof a === "object" && "__byArg" in a) {
          const key = String((args ?? {})[a.__byArg] ?? null);
          return key in a.values ? a.values[key] : a.otherwise;
        }
        if (a && typeof a === "object" && "__after" in a) {
          let v = a;
          while (v && typeof v === "object" && "__after" in v) v = calls.some((c) => c[0] === v.__after) ? v.then : v.before;
          if (v && typeof v === "object" && "__error" in v) throw v.__error;
          return v;
        }
        return a;
      }
      throw name + " is not available in this build";
    };
    const listen = async (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    };
    Object.defineProperty(window, "__TAMSU__", { value: Object.freeze({ invoke, listen, label }) });
  })();`;
}

// `scripts`: more page scripts, run before the page's own (a bench's watcher).
export async function openPage(browser, url, answers = {}, scripts = []) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.exposeFunction("__nodeFetch", nodeFetch);
  await page.addInitScript(bridgeScript(answers));
  for (const script of scripts) await page.addInitScript(script);
  await page.goto(url);
  return { page, context };
}

// Like openPage, with the shell's windows: a window the page creates opens as
// another page of the context with the same answers (its label in the query),
// events emitted reach every page (or the one named), and destroying a window
// closes its page. `windows` maps the open labels to their pages.
export async function openWindows(browser, url, answers = {}) {
  const context = await browser.newContext();
  const windows = new Map();
  await context.exposeFunction("__nodeFetch", nodeFetch);
  const deliver = (page, event, payload) =>
    page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]).catch(() => {});
  await context.exposeFunction("__windowHost", async (op, args) => {
    if (op === "create") {
      const label = String(args.label);
      await windows.get(label)?.close();
      const page = await context.newPage();
      windows.set(label, page);
      // As the shell does, the windows left learn that one is gone.
      page.on("close", () => {
        if (windows.get(label) !== page) return;
        windows.delete(label);
        for (const other of windows.values()) void deliver(other, "tamsu://window-destroyed", { label });
      });
      const address = new URL(args.url, url);
      address.searchParams.set("__label", label);
      await page.goto(address.toString());
      return null;
    }
    if (op === "emit") await Promise.all([...windows.values()].map((page) => deliver(page, args.event, args.payload)));
    if (op === "emit_to" && windows.has(args.target)) await deliver(windows.get(args.target), args.event, args.payload);
    if (op === "labels") return [...windows.keys()];
    if (op === "destroy") await windows.get(args.label)?.close();
    return null;
  });
  await context.addInitScript(bridgeScript(answers, true));
  const page = await context.newPage();
  windows.set("main", page);
  await page.goto(url);
  return { page, context, windows };
}

// The commands a signed-out desktop answers, and an empty chat workspace
// for the moment the gate opens.
// A provider's record as the back end sends it where nothing is set up: the
// provider table's facts (tests/providers/tableRecords.json, which the back
// end's tests check) under `patch`; a local server moved by `patch.baseUrl`
// names that address in its method's detail, as the back end writes it.
const TABLE_RECORDS = JSON.parse(
  readFileSync(new URL("../tests/providers/tableRecords.json", import.meta.url), "utf8"),
);
export function tableRecord(id, patch = {}) {
  const facts = TABLE_RECORDS[id] ?? { local: false, baseUrl: null, methodTitle: null, methodDetail: null };
  const record = { ...facts, ...patch };
  if (facts.local && patch.baseUrl && facts.methodDetail)
    record.methodDetail = facts.methodDetail.replace(facts.baseUrl, patch.baseUrl);
  return record;
}

export function desktopAnswers(extra = {}) {
  return {
    cloud_session_load: null,
    cloud_session_store: { __store: "cloud_session_load" },
    cloud_session_clear: null,
    cloud_device_identity_load: null,
    cloud_device_identity_store: { __store: "cloud_device_identity_load" },
    cloud_secrets_storage: { privateFiles: false },
    cloud_device_system_metadata: {
      displayName: "Test Laptop",
      platform: "linux",
      osVersion: "Debian 12",
      timeZone: "Europe/Berlin",
      countryCode: "DE",
    },
    desktop_set_auth_window_surface: null,
    desktop_chat_state: {
      activeSessionId: "",
      sessions: [],
      activeSession: null,
      localAgent: { label: "Tamsu" },
      slashCommands: [],
    },
    desktop_chat_prepare_draft_session: null,
    desktop_canonical_session_catalog: { profile: null, identities: [], sessions: [], participants: [] },
    desktop_set_menu_bar_unread_count: null,
    ...extra,
  };
}

// The chat sync's commands of a desktop whose back end keeps nothing of it: the page syncs from the cloud alone.
export const CHAT_SYNC_ANSWERS = {
  desktop_chat_sync_load: null,
  desktop_chat_sync_cursor: null,
  desktop_chat_sync_apply: null,
  desktop_chat_sync_deleted_message_ids: [],
  desktop_chat_sync_conversations: [],
  desktop_chat_sync_coverage: null,
  desktop_chat_sync_outbox_enqueue: null,
  desktop_chat_sync_outbox_complete: null,
  desktop_chat_sync_outbox_fail: null,
  desktop_chat_sync_outbox_due: [],
  desktop_chat_sync_unread_counts: [],
};

// A grey PNG of the given size as a data URL (stored rows, no filter).
export function solidPng(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, "ascii");
    data.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 0;
  const rows = Buffer.alloc((width + 1) * height, 128);
  for (let y = 0; y < height; y += 1) rows[y * (width + 1)] = 0;
  const png = Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
  return `data:image/png;base64,${png.toString("base64")}`;
}
