// A fake OpenAI-compatible model server on 127.0.0.1 for end-to-end chats:
// /v1/models and streamed /v1/chat/completions. The reply follows the last
// user message: "tool:<name> <json arguments>" first asks for that tool call
// and answers "Tool finished: <result>" once the tool's result comes back;
// "long:<n>" is answered "Echo: word0 … word<n-1> end" (a long answer for a short
// prompt); "hold:<key>" is answered "Echo: held <key>", then waits until
// GET /__fake/release/<key> before it ends with " released" (an answer that is
// still running for as long as a test needs); "recall" is answered "Recall: " and
// the first user message the request holds (what the model was given of the
// conversation); any other text is answered "Echo: <text>", in small pieces.
// It lists the models it was given (`--models a,b`; one, "fake-model", by
// default), and GET /__fake/requests says which model each chat request named.
// Under /__fake/refused/ it answers as a provider refusing the key: 401.
// As Ollama's server does beside its OpenAI-compatible one, it answers the
// native reads of its version and of its installed (/api/tags) and loaded
// (/api/ps) models, all of its models being both, named with a tag
// (":latest" where the name has none).
import { createServer } from "node:http";

function lastOf(messages, role) {
  for (let i = messages.length - 1; i >= 0; i -= 1) if (messages[i].role === role) return messages[i];
  return null;
}

function textOf(message) {
  if (!message) return "";
  if (typeof message.content === "string") return message.content;
  if (Array.isArray(message.content)) return message.content.map((p) => p.text ?? "").join("");
  return "";
}

// Ollama's native answers for GET /api/version, /api/tags and /api/ps; null for any other path.
function ollamaNative(path, models) {
  if (path === "/api/version") return { version: "0.5.7" };
  if (path !== "/api/tags" && path !== "/api/ps") return null;
  const listed = models.map((id) => {
    const name = id.includes(":") ? id : `${id}:latest`;
    const details = {
      parent_model: "",
      format: "gguf",
      family: "llama",
      families: ["llama"],
      parameter_size: "3.2B",
      quantization_level: "Q4_K_M",
    };
    const model = {
      name,
      model: name,
      size: 2019393189,
      digest: "a80c4f17acd55265feec403c7aef86be0c25983ab279d83f3bcd3abbcb5b8b72",
      details,
    };
    return path === "/api/tags"
      ? { ...model, modified_at: "2025-01-01T00:00:00Z" }
      : { ...model, expires_at: "2099-01-01T00:00:00Z", size_vram: 2019393189 };
  });
  return { models: listed };
}

export function createFakeModelServer({ model = "fake-model", models = [model], pieceDelayMs = 20 } = {}) {
  const requests = [];
  // Held answers by key: what releases each, and keys released before their answer came.
  const held = new Map();
  const released = new Set();
  const release = (key) => {
    const resume = held.get(key);
    if (resume) {
      held.delete(key);
      resume();
    } else {
      released.add(key);
    }
  };
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const url = new URL(req.url, "http://127.0.0.1");
      let body = null;
      try {
        body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString()) : null;
      } catch {
        body = null;
      }
      if (url.pathname === "/__fake/requests") {
        res.writeHead(200, { "content-type": "application/json" });
        return res.end(
          JSON.stringify(
            requests.filter((r) => r.path.endsWith("/chat/completions")).map((r) => ({ model: r.body?.model ?? null })),
          ),
        );
      }
      requests.push({ method: req.method, path: url.pathname, body });
      const releasing = /^\/__fake\/release\/([\w-]{1,64})$/.exec(url.pathname);
      if (releasing) {
        release(releasing[1]);
        res.writeHead(200, { "content-type": "application/json" });
        return res.end("{}");
      }
      if (url.pathname.startsWith("/__fake/refused/")) {
        res.writeHead(401, { "content-type": "application/json" });
        return res.end(JSON.stringify({ error: { message: "invalid api key" } }));
      }
      const native = ollamaNative(url.pathname, models);
      if (native) {
        res.writeHead(200, { "content-type": "application/json" });
        return res.end(JSON.stringify(native));
      }
      if (url.pathname.endsWith("/models")) {
        res.writeHead(200, { "content-type": "application/json" });
        return res.end(
          JSON.stringify({ object: "list", data: models.map((id) => ({ id, object: "model", owned_by: "fake" })) }),
        );
      }
      if (!url.pathname.endsWith("/chat/completions") || !body) {
        res.writeHead(404, { "content-type": "application/json" });
        return res.end(JSON.stringify({ error: { message: "not found" } }));
      }
      const messages = Array.isArray(body.messages) ? body.messages : [];
      const last = messages[messages.length - 1];
      const user = textOf(lastOf(messages, "user")).trim();
      const id = `chatcmpl-${requests.length}`;
      const send = (delta, finish = null) =>
        res.write(
          `data: ${JSON.stringify({ id, object: "chat.completion.chunk", model, choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`,
        );
      res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
      const tool = /^tool:(\S+)\s*(.*)$/s.exec(user);
      if (tool && last?.role !== "tool") {
        send({
          role: "assistant",
          content: null,
          tool_calls: [
            { index: 0, id: `call_${requests.length}`, type: "function", function: { name: tool[1], arguments: "" } },
          ],
        });
        send({ tool_calls: [{ index: 0, function: { arguments: tool[2] || "{}" } }] });
        send({}, "tool_calls");
      } else {
        const long = /^long:(\d{1,4})$/.exec(user);
        const hold = last?.role === "tool" ? null : /^hold:([\w-]{1,64})$/.exec(user);
        const first = textOf(messages.find((m) => m.role === "user")).trim();
        const text =
          last?.role === "tool"
            ? `Tool finished: ${textOf(last).slice(0, 200)}`
            : user === "recall"
              ? `Recall: ${first}`
              : long
                ? `Echo: ${Array.from({ length: Number(long[1]) }, (_, i) => `word${i}`).join(" ")} end`
                : hold
                  ? `Echo: held ${hold[1]}`
                  : `Echo: ${user}`;
        send({ role: "assistant", content: "" });
        for (let i = 0; i < text.length; i += 8) {
          send({ content: text.slice(i, i + 8) });
          await new Promise((r) => setTimeout(r, pieceDelayMs));
        }
        if (hold) {
          const key = hold[1];
          if (released.has(key)) released.delete(key);
          else await new Promise((resume) => held.set(key, resume));
          send({ content: " released" });
        }
        send({}, "stop");
      }
      res.write(
        `data: ${JSON.stringify({ id, object: "chat.completion.chunk", model, choices: [], usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } })}\n\n`,
      );
      res.end("data: [DONE]\n\n");
    });
  });
  return {
    server,
    requests,
    listen(port = 0) {
      return new Promise((resolve) => server.listen(port, "127.0.0.1", () => resolve(server.address().port)));
    },
    close() {
      for (const key of [...held.keys()]) release(key);
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const option = (name, fallback) => {
    const at = process.argv.indexOf(name);
    return at > 0 ? Number(process.argv[at + 1]) : fallback;
  };
  const port = option("--port", 0);
  const listed = process.argv.indexOf("--models");
  const models = listed > 0 ? process.argv[listed + 1].split(",").filter(Boolean) : undefined;
  const fake = createFakeModelServer({ pieceDelayMs: option("--piece-delay-ms", 20), ...(models ? { models } : {}) });
  fake.listen(port).then((p) => console.log(`fake model server listening on http://127.0.0.1:${p}/v1`));
  for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => fake.close().then(() => process.exit(0)));
}
