// The fake cloud's attachments: the multipart upload the desktop back end
// speaks (initiate, status, parts, finish, abort), the page's simple
// initiate and upload, previews, content and video playback, and the saved
// stickers and GIFs of each account over them. A part upload can be held for
// a while (`partDelayMs`) so progress and cancelling show.
import { createHash, randomBytes } from "node:crypto";

export function createAttachments() {
  let s;
  const reset = () => {
    s = { files: new Map(), partDelayMs: 0, chunkSizeBytes: 1048576, media: new Map() };
  };
  reset();

  const record = (f) => ({
    attachmentId: f.id,
    objectKey: `objects/${f.id}`,
    sizeBytes: f.bytes.length,
    contentType: f.contentType,
    sha256Hex: f.sha256 ?? null,
    finalizedAt: f.finalizedAt ?? null,
  });

  async function handle({ method, path, data, raw, account, json, fail, send }) {
    if (path === "/__fake/attachments/part-delay") {
      s.partDelayMs = Number(data?.ms ?? 0);
      return json(200, { ok: true });
    }
    if (method === "POST" && path === "/v1/cloud/attachments/multipart/initiate") {
      const id = `att_${randomBytes(8).toString("hex")}`;
      s.files.set(id, {
        id,
        owner: account.accountId,
        contentType: data?.contentType ?? null,
        expected: Number(data?.sizeBytes ?? 0),
        parts: new Map(),
        bytes: Buffer.alloc(0),
        status: "uploading",
        preview: null,
      });
      return json(200, { attachmentId: id, chunkSizeBytes: s.chunkSizeBytes });
    }
    if (method === "POST" && path === "/v1/cloud/attachments/initiate") {
      const id = `att_${randomBytes(8).toString("hex")}`;
      s.files.set(id, {
        id,
        owner: account.accountId,
        contentType: null,
        expected: 0,
        parts: new Map(),
        bytes: Buffer.alloc(0),
        status: "uploading",
        preview: null,
      });
      return json(200, { attachmentId: id });
    }
    if (path === "/v1/cloud/expressive-media" || path.startsWith("/v1/cloud/expressive-media/"))
      return savedMedia({ method, path, data, account, json, fail });
    const m =
      /^\/v1\/cloud\/attachments\/([^/]+)\/(multipart|parts\/(\d+)|upload|preview|preview-content|content|playback)$/.exec(
        path,
      );
    if (!m) return false;
    const f = s.files.get(decodeURIComponent(m[1]));
    if (!f) return fail(404, "unknown", "Attachment not found.");
    const what = m[3] ? "parts" : m[2];
    if (what === "parts" && method === "PUT") {
      // Part n is held n times the delay: parts sent side by side still end one
      // by one, each step of the progress showing for a delay's length.
      if (s.partDelayMs) await new Promise((r) => setTimeout(r, s.partDelayMs * Math.max(1, Number(m[3]))));
      f.parts.set(Number(m[3]), Buffer.from(raw));
      return json(200, { partNumber: Number(m[3]), sizeBytes: raw.length });
    }
    if (what === "multipart" && method === "GET") {
      const uploaded = [...f.parts].map(([partNumber, b]) => ({ partNumber, sizeBytes: b.length }));
      return json(200, {
        attachmentId: f.id,
        status: f.status === "complete" ? "completed" : "uploading",
        chunkSizeBytes: s.chunkSizeBytes,
        totalSizeBytes: f.expected,
        uploadedBytes: uploaded.reduce((n, p) => n + p.sizeBytes, 0),
        uploadedParts: uploaded,
        objectKey: `objects/${f.id}`,
        contentType: f.contentType,
      });
    }
    if (what === "multipart" && method === "POST") {
      f.bytes = Buffer.concat([...f.parts].sort(([a], [b]) => a - b).map(([, b]) => b));
      f.sha256 = createHash("sha256").update(f.bytes).digest("hex");
      if (data?.sha256Hex && data.sha256Hex !== f.sha256) return fail(409, "unknown", "Checksum mismatch.");
      f.status = "complete";
      f.finalizedAt = new Date().toISOString();
      return json(200, record(f));
    }
    if (what === "multipart" && method === "DELETE") {
      s.files.delete(f.id);
      return json(204);
    }
    if (what === "upload" && method === "PUT") {
      f.bytes = Buffer.from(raw);
      f.contentType = f.contentType ?? null;
      f.status = "complete";
      return json(200, record(f));
    }
    if (what === "preview" && method === "POST") {
      f.preview = data?.previewUrl ?? null;
      return json(204);
    }
    if (what === "playback" && method === "POST")
      return json(200, { playbackPath: `/v1/cloud/attachments/${f.id}/content` });
    if ((what === "content" || what === "preview-content") && method === "GET") {
      if (what === "preview-content" && f.preview?.startsWith("data:")) {
        const [head, body] = f.preview.split(",");
        return send(200, head.slice(5).split(";")[0], Buffer.from(body, "base64"));
      }
      return send(200, f.contentType ?? "application/octet-stream", f.bytes);
    }
    return false;
  }

  function savedMedia({ method, path, data, account, json, fail }) {
    const list = s.media.get(account.accountId) ?? [];
    s.media.set(account.accountId, list);
    if (path === "/v1/cloud/expressive-media" && method === "GET") return json(200, { items: list });
    if (path === "/v1/cloud/expressive-media" && method === "POST") {
      const file = s.files.get(String(data?.attachmentId ?? ""));
      if (!file || file.owner !== account.accountId || file.status !== "complete")
        return fail(404, "attachment_not_found", "Attachment not found.");
      if (data?.kind !== "sticker" && data?.kind !== "gif")
        return fail(400, "invalid_kind", "Kind must be sticker or gif.");
      if (typeof data?.name !== "string" || !data.name.trim()) return fail(400, "invalid_name", "A name is required.");
      const item = {
        id: `em_${randomBytes(6).toString("hex")}`,
        kind: data.kind,
        name: data.name,
        mimeType: data.mimeType ?? file.contentType,
        attachmentId: file.id,
        sizeBytes: file.bytes.length,
        width: data.width ?? null,
        height: data.height ?? null,
        createdAt: new Date().toISOString(),
      };
      list.push(item);
      return json(200, { item });
    }
    const one = /^\/v1\/cloud\/expressive-media\/([^/]+)$/.exec(path);
    if (one && method === "DELETE") {
      const at = list.findIndex((i) => i.id === decodeURIComponent(one[1]));
      if (at < 0) return fail(404, "not_found", "Saved media not found.");
      list.splice(at, 1);
      return json(204);
    }
    return false;
  }

  return { handle, reset, setPartDelay: (ms) => (s.partDelayMs = ms), files: () => s.files };
}
