// Where an image tile without a usable preview address finds its picture:
// the previews this window made or recovered, the attachment's cached local
// copy, a recovered preview (shared per attachment id, two at a time), and
// the cloud's preview content (GIFs, and stills whose preview fails, take the
// whole file, the one a failed recovery downloaded when there is one). A downloaded picture is kept in the back end's attachment
// cache under "preview:" and its id, where the next window finds it.
// In the desktop a still first shows from a blob of its bytes, at once; once its copy is in the attachment cache and
// decoded from there, it moves to the copy's asset address and the blob goes, whose bytes the network process would
// hold as long as the preview is kept. A copy whose size this window knows is drawn from its address straight away.
import { desktopCommand } from "../bridge/commands";
import { isDesktopShell } from "../bridge/desktop";
import { cacheAttachmentBytes, cachedAttachmentPath, forgetAttachmentPaths } from "../cloud/attachments";
import type { CloudApiClient } from "../cloud/api";
import { cloudSessionStore } from "../cloud/sessionStore";
import { makePreviewDataUrl } from "../media/previewImage";
import { whenIdle } from "../shared/whenIdle";
import { BoundedMap, PreviewRecovery } from "./memory";
import { PreviewCache, previewCost, type PreviewLease } from "../cloud/previewCache";
import type { ViewAttachment } from "../media/rules";
import type { AttachmentTables } from "./windowUploads";

export const RECOVERY_LIMIT_BYTES = 26214400;
const LOCAL_SHOWN_BYTES = 10 * 1024 * 1024;

export interface TileSourceDeps {
  desktop: boolean;
  session: () => Promise<{ token: string; accountId: string } | null>;
  content: (token: string, attachmentId: string, preview: boolean, signal: AbortSignal) => Promise<Blob>;
  setPreview: (token: string, attachmentId: string, previewUrl: string) => Promise<void>;
  makePreview: (bytes: Uint8Array, mimeType: string | null) => Promise<string | null>;
  cachedPath: (attachmentId: string, name: string | null) => Promise<string | null>;
  /** Writes the attachment cache's copy; its path. */
  store: (key: string, bytes: Uint8Array) => Promise<string>;
  readFile: (path: string) => Promise<Uint8Array>;
  toUrl: (blob: Blob) => string;
  /** The address that draws a file of the attachment cache. */
  fileUrl: (path: string) => string;
  /**
   * Loads and decodes the picture at the address off-screen, so a tile switched to it draws it at once; the
   * function it gives lets that decoded copy go.
   */
  decode: (url: string) => Promise<() => void>;
}

interface Found {
  url: string;
  cost: number;
  unsized: number;
  // The attachment cache's copy the picture may move to.
  copy?: string;
}

export const isGif = (a: ViewAttachment) =>
  (a.mimeType ?? "").toLowerCase() === "image/gif" || /\.gif$/i.test(a.name ?? "");

class Unavailable extends Error {}

// A recovered preview is a data URL decoded to at most 960 px on its longer side.
const recoveredCost = (url: string) => 2 * url.length + 960 * 960 * 4;

/** The loaded pictures of the window, by "preview:", "content:", "local:" or "recovered:" and the attachment id. */
export class TileSources {
  readonly loaded = new PreviewCache();
  private loading = new Map<string, Promise<string | null>>();
  // The whole files a preview recovery downloaded and made no preview of, by attachment id, until the tile that
  // waited on it takes the file to show instead of downloading it again.
  private unpreviewed = new Map<string, Blob>();
  // The byte sizes of the attachment cache's copies this window wrote or read, by their addresses.
  private copies = new BoundedMap<number>(512);
  // The tiles drawing an address, told when its picture moves to another.
  private drawers = new Map<string, Set<() => void>>();
  readonly recovery: PreviewRecovery;

  constructor(
    // The window's previews of what it sent and the sizes it knows.
    private readonly tables: Pick<AttachmentTables, "sentPreviews" | "imageSizes">,
    private readonly deps: TileSourceDeps,
  ) {
    this.recovery = new PreviewRecovery((attachmentId, signal) => this.recover(attachmentId, signal));
  }

  /** A picture already at hand for the tile, without asking anyone. */
  known(a: ViewAttachment): string | null {
    const key = this.knownKey(a);
    if (key) return this.loaded.peek(key);
    return a.attachmentId
      ? (this.tables.sentPreviews.get(`preview:${a.previewAttachmentId ?? a.attachmentId}`) ?? null)
      : null;
  }

  /** A hold on the cached picture the tile shows, kept while the tile shows it; null for pictures the cache does not own. */
  hold(a: ViewAttachment): PreviewLease | null {
    const key = this.knownKey(a);
    if (!key) return null;
    try {
      return this.loaded.lease(key);
    } catch {
      return null;
    }
  }

  private knownKey(a: ViewAttachment): string | null {
    const own = a.localPath ? `local:${a.localPath}` : null;
    const has = (key: string | null) => (key && this.loaded.peek(key) ? key : null);
    if (!a.attachmentId) return has(own);
    const id = a.previewAttachmentId ?? a.attachmentId;
    if (has(`recovered:${a.attachmentId}`)) return `recovered:${a.attachmentId}`;
    if (this.tables.sentPreviews.get(`preview:${id}`)) return null;
    return has(`${isGif(a) ? "content" : "preview"}:${id}`) ?? has(own);
  }

  /** Finds the tile's picture; null makes the tile unavailable. */
  load(a: ViewAttachment, signal: AbortSignal): Promise<string | null> {
    const known = this.known(a);
    if (known) return Promise.resolve(known);
    if (!a.attachmentId && !a.localPath) return Promise.resolve(null);
    const key = `${a.attachmentId ?? ""}:${a.previewAttachmentId ?? ""}:${a.localPath ?? ""}`;
    let running = this.loading.get(key);
    if (!running) {
      running = this.find(a, signal).finally(() => this.loading.delete(key));
      this.loading.set(key, running);
    }
    return running;
  }

  /**
   * The tile could not draw `address`: a copy of the attachment cache gone since (pruned) is no longer drawn from
   * there, and the next load finds the picture again (a download when no copy is left).
   */
  undrawable(a: ViewAttachment, address: string): void {
    const key = this.knownKey(a);
    if (!key || !isAssetAddress(address)) return;
    this.loaded.forget(key, address);
    this.copies.delete(address);
  }

  /** Runs `moved` when the picture at `address` moves to another address (`known` gives it); stops when called. */
  watch(address: string, moved: () => void): () => void {
    const set = this.drawers.get(address) ?? new Set();
    this.drawers.set(address, set.add(moved));
    return () => {
      set.delete(moved);
      if (!set.size && this.drawers.get(address) === set) this.drawers.delete(address);
    };
  }

  /** The tile's picture at `address` was decoded at this size: its pixels count in the cache's memory from now on. */
  sized(a: ViewAttachment, address: string, width: number, height: number): void {
    const key = this.knownKey(a);
    if (key) this.loaded.sized(key, address, width, height);
  }

  private keep(key: string, url: string, cost: number, unsized: number | null = null): string {
    // Stored unheld: the tile that shows it takes its own lease.
    this.loaded.put(key, url, cost, unsized).release();
    return url;
  }

  private async localCopy(attachmentId: string, name: string | null, type: string | null): Promise<Found | null> {
    if (!this.deps.desktop) return null;
    const path = await this.deps.cachedPath(attachmentId, name).catch(() => null);
    if (!path) return null;
    const url = this.deps.fileUrl(path);
    const size = this.copies.get(url);
    if (size !== undefined) return { url, cost: previewCost(size), unsized: size };
    const found = await this.localFile(path, type);
    if (found) this.copies.set(url, found.unsized);
    return found && { ...found, copy: path };
  }

  private async localFile(path: string, type: string | null): Promise<Found | null> {
    if (!this.deps.desktop) return null;
    const bytes = await this.deps.readFile(path).catch(() => null);
    if (!bytes || bytes.length > LOCAL_SHOWN_BYTES) return null;
    return {
      url: this.deps.toUrl(new Blob([bytes as BlobPart], { type: type ?? "application/octet-stream" })),
      cost: previewCost(bytes.length),
      unsized: bytes.length,
    };
  }

  // Once the copy is decoded, the entry and the tiles drawing `from` take the copy's address; the blob is revoked
  // when the last of them lets go. A GIF keeps its blob: a new address would start its animation again. A download
  // no tile draws by the time its copy is written moves without being decoded (the tile that waited went), and the
  // next tile loads it from the copy as from any file of the cache.
  private async moveToCopy(key: string, from: string, path: string, drawnNext = false): Promise<void> {
    const to = this.deps.fileUrl(path);
    let decoded = () => {};
    try {
      if (drawnNext || this.drawers.has(from)) decoded = await this.deps.decode(to);
    } catch {
      return;
    }
    try {
      if (!this.loaded.move(key, from, to)) return;
      const size = this.tables.imageSizes.get(from);
      if (size) this.tables.imageSizes.set(to, size);
      for (const moved of [...(this.drawers.get(from) ?? [])]) moved();
    } finally {
      decoded();
    }
  }

  private async find(a: ViewAttachment, signal: AbortSignal): Promise<string | null> {
    // A video's own file is never drawn as its poster.
    const still = a.kind === "image";
    // The image's own file on this computer (a file sent to the local agent has no cloud copy).
    if (still && a.localPath && (a.sizeBytes ?? 0) <= LOCAL_SHOWN_BYTES) {
      const own = await this.localFile(a.localPath, a.mimeType ?? null);
      if (own) return this.keep(`local:${a.localPath}`, own.url, own.cost, own.unsized);
    }
    if (!a.attachmentId) return null;
    const id = a.attachmentId;
    const gif = isGif(a);
    const diskKey = `preview:${a.previewAttachmentId ?? id}`;
    const type = gif || !a.previewAttachmentId ? (a.mimeType ?? null) : "image/webp";
    const local = !still
      ? null
      : ((await this.localCopy(diskKey, null, type)) ??
        (gif || !a.previewAttachmentId
          ? await this.localCopy(id, a.name ?? null, type)
          : await this.localCopy(a.previewAttachmentId!, null, type)));
    if (local) {
      const key = `${gif ? "content" : "preview"}:${a.previewAttachmentId ?? id}`;
      this.keep(key, local.url, local.cost, local.unsized);
      if (local.copy && !gif) void this.moveToCopy(key, local.url, local.copy, true);
      return local.url;
    }
    const session = await this.deps.session();
    if (!session?.token) return null;
    // Only stills are recovered: a video's poster is never made by downloading the whole video here.
    let downloaded: Blob | undefined;
    if (!gif && a.kind === "image" && !a.previewAttachmentId && (a.sizeBytes ?? 0) <= RECOVERY_LIMIT_BYTES) {
      const recovered = await this.recovery.request(id);
      if (recovered) return recovered;
      downloaded = this.unpreviewed.get(id);
      this.unpreviewed.delete(id);
    }
    if (signal.aborted) return null;
    const target = gif ? id : (a.previewAttachmentId ?? id);
    const key = `${gif ? "content" : "preview"}:${target}`;
    try {
      const fetch = async () => {
        // A still whose preview cannot be had shows its whole file, in the same download slot.
        const full = () =>
          downloaded ? Promise.resolve(downloaded) : this.deps.content(session.token, id, false, signal);
        const blob = gif
          ? await full()
          : await this.deps
              .content(session.token, target, true, signal)
              .catch((error: unknown) => (still && !signal.aborted ? full() : Promise.reject(error)));
        if (!blob.size) throw new Unavailable();
        const url = this.deps.toUrl(blob);
        if (still && this.deps.desktop && blob.size <= LOCAL_SHOWN_BYTES)
          void this.storeCopy(diskKey, blob, gif ? null : { key, url });
        return { url, cost: previewCost(blob.size), unsized: blob.size };
      };
      const lease = await this.loaded.load(key, fetch, signal);
      lease?.release();
      return lease?.url ?? null;
    } catch {
      return null;
    }
  }

  // Not awaited: the tile shows its picture while the copy is written; a failed write only costs a later download,
  // and the picture keeps its blob.
  private async storeCopy(diskKey: string, blob: Blob, shown: { key: string; url: string } | null): Promise<void> {
    let path: string;
    try {
      path = await this.deps.store(diskKey, new Uint8Array(await blob.arrayBuffer()));
    } catch {
      return;
    }
    this.copies.set(this.deps.fileUrl(path), blob.size);
    if (!shown) return;
    // The download enters the cache as its load settles, at the latest a task after the write began.
    await new Promise((resolve) => setTimeout(resolve, 0));
    await this.moveToCopy(shown.key, shown.url, path);
  }

  // A missing preview: the file is read, a preview made and sent back to the cloud.
  private async recover(attachmentId: string, signal: AbortSignal): Promise<string | null> {
    const session = await this.deps.session();
    if (!session?.token) return null;
    const blob = await this.deps.content(session.token, attachmentId, false, signal);
    this.unpreviewed.set(attachmentId, blob);
    if (blob.size > RECOVERY_LIMIT_BYTES) return null;
    const preview = await this.deps.makePreview(new Uint8Array(await blob.arrayBuffer()), blob.type || null);
    if (!preview) return null;
    this.unpreviewed.delete(attachmentId);
    this.keep(`recovered:${attachmentId}`, preview, recoveredCost(preview));
    await this.deps.setPreview(session.token, attachmentId, preview).catch(() => undefined);
    return preview;
  }

  /** The cloud account changed: nothing loaded for the old one is shown again. */
  clear(): void {
    this.loaded.clear();
    this.loading.clear();
    this.unpreviewed.clear();
    this.copies.clear();
    this.recovery.reset();
  }
}

/** A window's tile sources, over its cloud client and the back end's attachment files. */
export function createTileSources(client: CloudApiClient, tables: AttachmentTables): TileSources {
  return new TileSources(tables, {
    desktop: isDesktopShell(),
    session: () => cloudSessionStore.load().catch(() => null),
    content: (token, id, preview, signal) => client.attachmentContent(token, id, preview, signal),
    setPreview: (token, id, url) => client.setAttachmentPreview(token, id, url),
    makePreview: makePreviewDataUrl,
    cachedPath: (id, name) => cachedAttachmentPath(id, name),
    store: (key, bytes) => cacheAttachmentBytes(key, null, bytes),
    readFile: async (path) => new Uint8Array(await desktopCommand<number[]>("desktop_chat_read_attachment", { path })),
    toUrl: (blob) => URL.createObjectURL(blob),
    fileUrl: assetAddress,
    decode: async (url) => {
      // Nothing waits on it: the loads and drawing of the moment (a chat opening) go first.
      await new Promise<void>((resolve) => whenIdle(resolve));
      const image = new Image();
      image.crossOrigin = CROSS_ORIGIN;
      image.src = url;
      await image.decode();
      // Kept until the tiles switched to it have drawn it; unheld, WebKit keeps its pixels until the element is collected.
      return () => void setTimeout(() => image.removeAttribute("src"), DECODED_KEPT_MS);
    },
  });
}

const DECODED_KEPT_MS = 1000;
const ASSET_ORIGIN = "tamsu-asset://localhost";

/** The asset scheme's address of a file on this computer. */
export function assetAddress(path: string): string {
  return ASSET_ORIGIN + path.split("/").map(encodeURIComponent).join("/");
}

/** Whether the address draws a file of this computer through the asset scheme. */
export const isAssetAddress = (url: string) => url.startsWith(ASSET_ORIGIN);

/** A tile loads a file of the asset scheme in this CORS mode, so the page reads it as its own (its text tone, a GIF's still frame). */
export const CROSS_ORIGIN = "anonymous";

/** The window's media tables belong to one cloud account: all are emptied when it changes or signs out. */
export function forgetAccountMedia(tiles: TileSources, tables: AttachmentTables): void {
  tiles.clear();
  tables.forgetAccount();
  forgetAttachmentPaths();
}
