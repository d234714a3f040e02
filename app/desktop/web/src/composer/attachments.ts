// Files the composer attaches through the native picker, stored locally before sending.
import type { StoredAttachment } from "./preferences";
import { formatLabel } from "../media/attachmentRules";

type Invoke = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;

interface StoredRecord {
  path: string;
  name: string;
  sizeBytes?: number;
  mimeType?: string;
  widthPixels?: number;
  heightPixels?: number;
}

const STILL = /\.(?:heic|heif|jpe?g)$/i;

function fromRecord(record: StoredRecord): StoredAttachment {
  const image = (record.mimeType ?? "").startsWith("image/");
  return {
    id: `${record.name}-${record.path}`,
    name: record.name,
    path: record.path,
    kind: image ? "image" : "file",
    formatLabel: formatLabel(record.name, record.mimeType),
    mimeType: record.mimeType,
    sizeBytes: record.sizeBytes,
    widthPixels: record.widthPixels,
    heightPixels: record.heightPixels,
    subtype: null,
  };
}

/** Stores the chosen paths; stills with a .mov go through Live Photo pairing first. */
export async function attachPaths(invoke: Invoke, paths: string[]): Promise<StoredAttachment[]> {
  let remaining = paths;
  const out: StoredAttachment[] = [];
  if (paths.some((path) => STILL.test(path)) && paths.some((path) => /\.mov$/i.test(path))) {
    const prepared = await invoke<{
      livePhotos?: Array<{ stillPath: string; name?: string }>;
      remainingPaths?: string[];
    }>("desktop_chat_prepare_live_photos", { paths });
    for (const live of prepared?.livePhotos ?? []) {
      const name = live.name ?? live.stillPath.split("/").pop() ?? "Live Photo";
      out.push({
        id: live.stillPath,
        name,
        path: live.stillPath,
        kind: "image",
        formatLabel: "LIVE",
        livePhotoFiles: live,
      });
    }
    remaining = prepared?.remainingPaths ?? [];
  }
  for (const path of remaining) {
    const name = path.split(/[/\\]/).pop() || "attachment.bin";
    out.push(fromRecord(await invoke<StoredRecord>("desktop_chat_store_attachment_path", { path, name })));
  }
  return out;
}

export async function pickAndAttach(invoke: Invoke): Promise<StoredAttachment[]> {
  const paths = await invoke<string[]>("desktop_chat_pick_attachment_paths");
  return paths?.length ? attachPaths(invoke, paths) : [];
}
