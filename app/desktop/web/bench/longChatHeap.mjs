// What the page's script heap holds after a long chat (not run by CI), in
// chromium against the fake cloud, as the desktop memory benchmark's window
// goes through it: a contact writes 1,000 messages (the first and every tenth
// with a photo) while the workspace lists the chat, the chat is opened and read
// up to its first message, then 10 messages are sent back at its latest. It
// prints the garbage the messages' arrival made by the function that allocated
// it and by component (sampled, collected objects included); after a full
// collection at the top, the live heap: the page's counts (DOM nodes, rows,
// pictures), the objects by kind and by their properties (how many copies of
// each record are held), and the largest retainers by what they alone keep
// alive; then the garbage of the opening and the read-up, with its bridge
// calls by command and their arguments' size (the stand-in's pictures are
// small: a real preview's bytes cost far more on the bridge); last the
// garbage of the sends, in the same tables.
// Chromium's heap is a proxy of WebKit's: confirm a gain with
// tamsu_bench_desktop_memory.
// Function names need a bundle built without minifying:
//   TAMSU_WEB_OUT_DIR=/tmp/dist-e2e npx vite build --mode e2e --minify false
//   TAMSU_WEB_DIST=/tmp/dist-e2e node bench/longChatHeap.mjs
// TAMSU_BENCH_MESSAGES sets the chat's length (1000); TAMSU_BENCH_UNDER names
// functions (comma-separated) whose garbage is summed with all they call.
import {
  CHAT_SYNC_ANSWERS,
  desktopAnswers,
  launch,
  openPage,
  serveDist,
  solidPng,
  startCloud,
} from "../browser/support.mjs";

const MESSAGES = Number(process.env.TAMSU_BENCH_MESSAGES ?? 1000);
const { cloud, origin } = await startCloud();
const site = await serveDist();
const browser = await launch(["--js-flags=--expose-gc"]);

async function call(method, path, token, body, type = "application/json") {
  const headers = { "content-type": type, ...(token ? { authorization: `Bearer ${token}` } : {}) };
  const reply = await fetch(origin + path, {
    method,
    headers,
    body: body === undefined ? undefined : type === "application/json" ? JSON.stringify(body) : body,
  });
  const text = await reply.text();
  if (!reply.ok) throw new Error(`${method} ${path}: ${reply.status} ${text}`);
  return text ? JSON.parse(text) : null;
}
async function signUp(email, displayName) {
  const reply = await call("POST", "/v1/cloud/auth/signup", null, {
    email,
    password: "long enough",
    displayName,
    device: { keyAlgorithm: "p256", publicKey: "k", displayName: "d" },
  });
  return {
    token: reply.session.token,
    accountId: reply.account.accountId,
    expiresAt: reply.session.expiresAt,
    deviceId: reply.session.deviceId ?? null,
  };
}
// The desktop memory benchmark's texts.
const text = (n) => `Message ${n} of the long chat, with${"x".repeat(16 + ((n * 37) % 200))}`;

const me = await signUp("ada@example.test", "Ada");
const bob = await signUp("bob@example.test", "Bob");
const request = await call("POST", "/v1/cloud/contacts/requests", bob.token, { peerAccountId: me.accountId });
await call("POST", `/v1/cloud/contacts/requests/${request.request.requestId}/accept`, me.token);
const session = `session:direct-person:${[me.accountId, bob.accountId].sort().join(":")}`;
const { conversation } = await call("POST", "/v2/chat/conversations", bob.token, {
  kind: "direct",
  member_account_ids: [me.accountId],
  client_operation_id: "bench",
  client_session_id: session,
  shared_title: null,
});
const png = (w, h) => Buffer.from(solidPng(w, h).split(",")[1], "base64");
const photo = png(800, 600);
const preview = png(320, 240);
const upload = async (bytes) => {
  const { attachmentId } = await call("POST", "/v1/cloud/attachments/initiate", bob.token, {});
  await call("PUT", `/v1/cloud/attachments/${attachmentId}/upload`, bob.token, bytes, "image/png");
  return attachmentId;
};
async function write(n) {
  const attachments = [];
  if (n === 1 || n % 10 === 0)
    attachments.push({
      attachmentId: await upload(photo),
      previewAttachmentId: await upload(preview),
      name: `photo-${n}.png`,
      kind: "image",
      mimeType: "image/png",
      sizeBytes: photo.length,
      widthPixels: 800,
      heightPixels: 600,
    });
  await call("POST", `/v2/chat/conversations/${conversation.id}/messages`, bob.token, {
    client_message_id: `long-${n}`,
    kind: "text",
    content: { schema: 1, blocks: [{ type: "text", text: text(n) }], legacy_attachments: attachments },
  });
}

// The back end keeps the sync's cursor, so each pull brings only what is new (the stand-in's answers are fixed).
const cursor = `(() => {
  const answers = window.__answers;
  let cursor = null;
  window.__answers = new Proxy(answers, {
    get: (target, key) => (key === "desktop_chat_sync_cursor" ? (cursor ? { cursor } : null) : target[key]),
    has: (target, key) => key === "desktop_chat_sync_cursor" || key in target,
    set: (target, key, value) => {
      if (key === "applied") cursor = value?.request?.cursor || cursor;
      else target[key] = value;
      return true;
    },
  });
})();`;
await write(1);
const { page, context } = await openPage(
  browser,
  site.url,
  desktopAnswers({
    cloud_session_load: me,
    cloud_account_storage_activate: { accountId: me.accountId, storageRoot: "/tmp/x", requiresReload: false },
    desktop_auth_state: { authPath: "", hasAnyAuth: true, providers: [] },
    ...CHAT_SYNC_ANSWERS,
    desktop_chat_sync_apply: { __store: "applied" },
  }),
  [cursor],
);
await page.setViewportSize({ width: 1480, height: 980 });
await page.getByRole("tab", { name: /^Contact/ }).click({ timeout: 20000 });
const rail = page.getByRole("complementary", { name: "Sessions" });
await rail.getByText("Bob").first().waitFor({ timeout: 20000 });
const cdp = await context.newCDPSession(page);

// The arrival: each message on its own while the chat is listed, not shown.
await cdp.send("HeapProfiler.startSampling", {
  samplingInterval: 8192,
  includeObjectsCollectedByMajorGC: true,
  includeObjectsCollectedByMinorGC: true,
});
for (let n = 2; n <= MESSAGES; n += 1) await write(n);
await rail.getByText(text(MESSAGES).slice(0, 24)).first().waitFor({ timeout: 60000 });
const { profile } = await cdp.send("HeapProfiler.stopSampling");
const mb = (bytes) => (bytes / 1048576).toFixed(2).padStart(7);
const kb = (bytes) => (bytes / 1024).toFixed(0).padStart(7);
const under = (process.env.TAMSU_BENCH_UNDER ?? "").split(",").filter(Boolean);
// A sampled profile's garbage by the function that allocated it; by component, what its renders made (its
// children are React's own calls, not included); and what each function TAMSU_BENCH_UNDER names made with all it
// called, per event. A function is counted once where it calls itself (in either sum).
function allocations(what, profile, events, event) {
  const allocated = new Map();
  const inclusive = new Map();
  const walk = (node, open) => {
    const f = node.callFrame;
    const name = `${f.functionName || "(anonymous)"} ${f.url.split("/").pop()}:${f.lineNumber + 1}`;
    allocated.set(name, (allocated.get(name) ?? 0) + node.selfSize);
    const fresh = !open.has(name);
    if (fresh) open.add(name);
    let bytes = node.selfSize;
    for (const child of node.children ?? []) bytes += walk(child, open);
    if (fresh) {
      open.delete(name);
      inclusive.set(name, (inclusive.get(name) ?? 0) + bytes);
    }
    return bytes;
  };
  const sum = walk(profile.head, new Set());
  const top = (rows, n) => {
    for (const [name, bytes] of [...rows].sort((a, b) => b[1] - a[1]).slice(0, n))
      console.log(`  ${mb(bytes)} MiB  ${name}`);
  };
  console.log(`\n${what} made ${mb(sum)} MiB; by the function that allocated it:`);
  top(allocated, 20);
  console.log("by the component whose renders made it:");
  top(
    [...inclusive].filter(
      ([name]) =>
        /^[A-Z]/.test(name) &&
        !/^(Set|Map|Array|Object|String|JSON|Promise|Date|Symbol|RegExp|Number|Error|URL|Intl)\b/.test(name),
    ),
    15,
  );
  if (!under.length) return;
  const total = (node) => node.selfSize + (node.children ?? []).reduce((sum, child) => sum + total(child), 0);
  const sums = new Map(under.map((name) => [name, 0]));
  const visit = (node, open) => {
    const name = node.callFrame.functionName;
    if (sums.has(name) && !open.has(name)) {
      sums.set(name, sums.get(name) + total(node));
      open = new Set(open).add(name);
    }
    for (const child of node.children ?? []) visit(child, open);
  };
  visit(profile.head, new Set());
  console.log("with all they called:");
  for (const [name, bytes] of sums)
    console.log(`  ${mb(bytes)} MiB  ${name}  (${(bytes / events / 1024).toFixed(1)} KB ${event})`);
}
allocations(`the arrival of ${MESSAGES - 1} messages`, profile, MESSAGES - 1, "an arrival");

// Opened and read up to the first message a screen at a time, as the memory benchmark reads it.
await cdp.send("HeapProfiler.startSampling", {
  samplingInterval: 8192,
  includeObjectsCollectedByMajorGC: true,
  includeObjectsCollectedByMinorGC: true,
});
await page.evaluate(() => (window.__calls.length = 0));
await rail.getByText("Bob").first().click();
const log = page.getByRole("log", { name: "Conversation messages" });
await log.getByText(text(MESSAGES)).waitFor({ timeout: 20000 });
for (let step = 0; step < 600; step += 1) {
  const top = await page.evaluate(
    (first) =>
      new Promise((resolve) => {
        const l = document.querySelector('[role=log][aria-label="Conversation messages"]');
        l.scrollTop = Math.max(0, l.scrollTop - l.clientHeight);
        requestAnimationFrame(() =>
          requestAnimationFrame(() =>
            setTimeout(() => resolve(l.textContent.includes(first) && l.scrollTop === 0), 60),
          ),
        );
      }),
    text(1),
  );
  if (top) break;
}
await log.getByText(text(1)).waitFor();
const readUp = (await cdp.send("HeapProfiler.stopSampling")).profile;
// The bridge calls of the opening and the read-up by command: how many, and their arguments' JSON size.
const bridgeCalls = await page.evaluate(() => {
  const by = {};
  for (const [name, args] of window.__calls) {
    const entry = (by[name] ??= { calls: 0, bytes: 0 });
    entry.calls += 1;
    entry.bytes += JSON.stringify(args ?? {}).length;
  }
  return by;
});
// The stand-in's record of the calls is not the page's.
const counts = await page.evaluate(() => {
  window.__calls.length = 0;
  window.gc();
  return {
    nodes: document.getElementsByTagName("*").length,
    rows: document.querySelectorAll("[role=log] [data-index]").length,
    pictures: document.images.length,
  };
});
const chunks = [];
cdp.on("HeapProfiler.addHeapSnapshotChunk", (event) => chunks.push(event.chunk));
await cdp.send("HeapProfiler.collectGarbage");
await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false });
const { usedSize } = await cdp.send("Runtime.getHeapUsage");

// Back at the latest, 10 messages sent from the composer, as the memory benchmark sends them.
await page.evaluate(() => {
  const l = document.querySelector('[role=log][aria-label="Conversation messages"]');
  l.scrollTop = l.scrollHeight;
});
await log.getByText(text(MESSAGES)).waitFor();
const composer = page.getByRole("textbox", { name: "Message" });
await cdp.send("HeapProfiler.startSampling", {
  samplingInterval: 8192,
  includeObjectsCollectedByMajorGC: true,
  includeObjectsCollectedByMinorGC: true,
});
for (let n = 1; n <= 10; n += 1) {
  await composer.fill(`Ada's answer ${n}`);
  await composer.press("Enter");
  await log.getByText(`Ada's answer ${n}`, { exact: true }).waitFor({ timeout: 20000 });
  await page.waitForFunction(() => document.querySelector("textarea[aria-label=Message]")?.value === "");
}
const sends = (await cdp.send("HeapProfiler.stopSampling")).profile;
await context.close();
await browser.close();
await site.close();
await cloud.close();

const snapshot = JSON.parse(chunks.join(""));
const meta = snapshot.snapshot.meta;
const NF = meta.node_fields.length;
const EF = meta.edge_fields.length;
const [TYPE, NAME, SELF, EDGES] = ["type", "name", "self_size", "edge_count"].map((f) => meta.node_fields.indexOf(f));
const [ETYPE, ENAME, TO] = ["type", "name_or_index", "to_node"].map((f) => meta.edge_fields.indexOf(f));
const { nodes, edges, strings } = snapshot;
const nodeTypes = meta.node_types[0];
const edgeTypes = meta.edge_types[0];
const count = nodes.length / NF;
const firstEdge = new Uint32Array(count + 1);
for (let n = 0; n < count; n += 1) firstEdge[n + 1] = firstEdge[n] + nodes[n * NF + EDGES] * EF;
const typeOf = (n) => nodeTypes[nodes[n * NF + TYPE]];
const nameOf = (n) => strings[nodes[n * NF + NAME]];
const selfOf = (n) => nodes[n * NF + SELF];
const strong = (e) => !["weak", "shortcut"].includes(edgeTypes[edges[e + ETYPE]]);

console.log(
  `\nat the first message: ${counts.nodes} DOM nodes, ${counts.rows} rows mounted, ${counts.pictures} pictures; live heap ${mb(usedSize)} MiB`,
);
const byKind = new Map();
const byProperties = new Map();
for (let n = 0; n < count; n += 1) {
  const kind = ["object", "closure", "native", "array"].includes(typeOf(n))
    ? `${typeOf(n)} ${nameOf(n).slice(0, 60)}`
    : typeOf(n);
  const k = byKind.get(kind) ?? { bytes: 0, count: 0 };
  k.bytes += selfOf(n);
  k.count += 1;
  byKind.set(kind, k);
  if (typeOf(n) !== "object" || nameOf(n) !== "Object") continue;
  const names = [];
  for (let e = firstEdge[n]; e < firstEdge[n + 1]; e += EF)
    if (edgeTypes[edges[e + ETYPE]] === "property") names.push(strings[edges[e + ENAME]]);
  const key = names
    .filter((p) => p !== "__proto__")
    .sort()
    .slice(0, 8)
    .join(",");
  const p = byProperties.get(key) ?? { bytes: 0, count: 0 };
  p.bytes += selfOf(n);
  p.count += 1;
  byProperties.set(key, p);
}
const table = (title, map, rows) => {
  console.log(title);
  for (const [key, v] of [...map].sort((a, b) => b[1].bytes - a[1].bytes).slice(0, rows))
    console.log(`  ${kb(v.bytes)} KiB ${String(v.count).padStart(7)}  ${key.slice(0, 150)}`);
};
table("the heap by kind (own size):", byKind, 15);
table("plain objects by their properties (a record kept twice shows twice the count):", byProperties, 20);

// Dominators (Cooper, Harvey and Kennedy): what each object alone keeps alive.
const order = [];
const seen = new Uint8Array(count);
const stack = [[0, firstEdge[0]]];
seen[0] = 1;
while (stack.length) {
  const top = stack[stack.length - 1];
  if (top[1] < firstEdge[top[0] + 1]) {
    const e = top[1];
    top[1] += EF;
    const to = edges[e + TO] / NF;
    if (strong(e) && !seen[to]) {
      seen[to] = 1;
      stack.push([to, firstEdge[to]]);
    }
  } else order.push(stack.pop()[0]);
}
const post = new Int32Array(count).fill(-1);
order.forEach((n, i) => (post[n] = i));
const predecessors = Array.from({ length: count }, () => []);
const parentEdge = new Int32Array(count).fill(-1);
for (const n of order) {
  for (let e = firstEdge[n]; e < firstEdge[n + 1]; e += EF) {
    if (!strong(e)) continue;
    const to = edges[e + TO] / NF;
    predecessors[to].push(n);
    if (parentEdge[to] < 0) parentEdge[to] = e;
  }
}
const edgeOwner = new Int32Array(edges.length / EF);
for (let n = 0; n < count; n += 1) for (let e = firstEdge[n]; e < firstEdge[n + 1]; e += EF) edgeOwner[e / EF] = n;
const dominator = new Int32Array(count).fill(-1);
dominator[0] = 0;
const meet = (a, b) => {
  while (a !== b) {
    while (post[a] < post[b]) a = dominator[a];
    while (post[b] < post[a]) b = dominator[b];
  }
  return a;
};
for (let changed = true; changed; ) {
  changed = false;
  for (let i = order.length - 2; i >= 0; i -= 1) {
    const n = order[i];
    let next = -1;
    for (const p of predecessors[n]) if (dominator[p] >= 0) next = next < 0 ? p : meet(p, next);
    if (next >= 0 && dominator[n] !== next) {
      dominator[n] = next;
      changed = true;
    }
  }
}
const retained = new Float64Array(count);
for (const n of order) {
  retained[n] += selfOf(n);
  if (n !== 0) retained[dominator[n]] += retained[n];
}
const label = (n) => `${typeOf(n)} ${nameOf(n).slice(0, 40)}`;
const path = (n) => {
  const out = [];
  for (let hops = 0; hops < 3 && parentEdge[n] >= 0; hops += 1) {
    const e = parentEdge[n];
    const owner = edgeOwner[e / EF];
    const name = ["element", "hidden"].includes(edgeTypes[edges[e + ETYPE]])
      ? `[${edges[e + ENAME]}]`
      : `.${strings[edges[e + ENAME]]}`;
    out.push(`${label(owner)}${name}`);
    n = owner;
  }
  return out.join(" <- ");
};
console.log("the largest retainers of the page's own objects (what each alone keeps alive):");
const own = order.filter(
  (n) =>
    n !== 0 &&
    ["object", "array", "closure"].includes(typeOf(n)) &&
    !nameOf(n).startsWith("system /") &&
    !nameOf(n).startsWith("Window"),
);
for (const n of own.sort((a, b) => retained[b] - retained[a]).slice(0, 20))
  console.log(`  ${kb(retained[n])} KiB  ${label(n)}  <- ${path(n).slice(0, 200)}`);

allocations("opening the chat and reading it up", readUp, 1, "in all");
console.log("its bridge calls by command (calls, arguments' JSON KiB):");
for (const [name, { calls, bytes }] of Object.entries(bridgeCalls).sort((a, b) => b[1].bytes - a[1].bytes))
  console.log(`  ${String(calls).padStart(5)} ${kb(bytes)} KiB  ${name}`);
allocations("the 10 sends", sends, 10, "a send");
