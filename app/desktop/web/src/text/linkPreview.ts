// Link previews: which link of a text is previewed, the bounded cache of fetched metadata, and the card's texts.
import { parseInline, parseValidUrl, readBareLink, type Inline } from "./inline";
import { parseBlocks } from "./blocks";
import { visibleText } from "../shared/visibleText";

export interface LinkPreviewMetadata {
  title: string;
  description: string;
  imageUrl: string;
  imageDataUrl: string;
  siteName: string;
}

export const LINK_PREVIEW_TTL_MS = 6 * 60 * 60 * 1000;
export const LINK_PREVIEW_MAX = 64;
export const LINK_PREVIEW_RETRY_MS = 60_000;
export const HTTPS_REQUIRED = "Link previews require a public HTTPS URL.";
export const PREVIEW_UNAVAILABLE = "Link preview is temporarily unavailable.";

function clean(value: unknown, limit: number): string {
  if (typeof value !== "string") return "";
  return visibleText(value).replace(/\s+/g, " ").trim().slice(0, limit);
}

export function cleanPreviewMetadata(raw: unknown): LinkPreviewMetadata {
  const record = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  const imageUrl = clean(record.imageUrl, 4096);
  const imageDataUrl = typeof record.imageDataUrl === "string" ? record.imageDataUrl.trim() : "";
  return {
    title: clean(record.title, 200),
    description: clean(record.description, 320),
    imageUrl: imageUrl.startsWith("https://") && parseValidUrl(imageUrl) ? imageUrl : "",
    imageDataUrl:
      imageDataUrl.length <= 220_000 && /^data:image\/jpeg;base64,[A-Za-z0-9+/=]+$/.test(imageDataUrl)
        ? imageDataUrl
        : "",
    siteName: clean(record.siteName, 80),
  };
}

function firstLinkIn(pieces: Inline[]): { href: string; label: string } | null {
  for (const piece of pieces) {
    if (piece.kind === "link") return { href: piece.href, label: piece.label };
    if (piece.kind === "strong" || piece.kind === "em") {
      const inner = firstLinkIn(piece.children);
      if (inner) return inner;
    }
  }
  return null;
}

/** The first link outside code, Markdown or bare. */
export function firstPreviewLink(text: string): { href: string; label: string } | null {
  // Every link's address has a scheme, and so a colon in the text: without one there is nothing to parse for (each
  // row of a long chat read up was parsed twice, once for its text and once here).
  if (!text.includes(":")) return null;
  for (const block of parseBlocks(text, true)) {
    if (block.kind === "code") continue;
    const texts =
      block.kind === "table"
        ? [...block.headers, ...block.rows.flat()]
        : block.kind === "list"
          ? block.items.map((item) => item.text)
          : [block.text];
    for (const part of texts) {
      const link = firstLinkIn(parseInline(part.replace(/(^|\s)[*_]+(?=https?:\/\/)/g, "$1")));
      if (link) {
        const bare = readBareLink(link.href, 0);
        return { href: bare && link.label === link.href ? bare.replace(/[*_]+$/, "") : link.href, label: link.label };
      }
    }
  }
  return null;
}

/** Only https links are previewed. */
export function previewRefusal(href: string): string | null {
  const url = parseValidUrl(href);
  return url && url.protocol === "https:" ? null : HTTPS_REQUIRED;
}

type Fetcher = (url: string) => Promise<unknown>;

interface Entry {
  value: LinkPreviewMetadata;
  at: number;
}

/** Metadata of up to 64 links for 6 hours; one fetch per link at a time; a failed link waits 60 s. */
export class LinkPreviewCache {
  private readonly entries = new Map<string, Entry>();
  private readonly inFlight = new Map<string, Promise<LinkPreviewMetadata>>();
  private readonly failures = new Map<string, number>();

  constructor(
    private readonly fetcher: Fetcher,
    private readonly now: () => number = Date.now,
  ) {}

  peek(url: string): LinkPreviewMetadata | null {
    const entry = this.entries.get(url);
    return entry && this.now() - entry.at < LINK_PREVIEW_TTL_MS ? entry.value : null;
  }

  load(url: string): Promise<LinkPreviewMetadata> {
    const refusal = previewRefusal(url);
    if (refusal) return Promise.reject(new Error(refusal));
    const entry = this.entries.get(url);
    if (entry && this.now() - entry.at < LINK_PREVIEW_TTL_MS) {
      this.entries.delete(url);
      this.entries.set(url, entry);
      return Promise.resolve(entry.value);
    }
    this.entries.delete(url);
    const running = this.inFlight.get(url);
    if (running) return running;
    const failedAt = this.failures.get(url);
    if (failedAt !== undefined && this.now() - failedAt < LINK_PREVIEW_RETRY_MS) {
      return Promise.reject(new Error(PREVIEW_UNAVAILABLE));
    }
    const promise = this.fetcher(url).then(
      (raw) => {
        this.inFlight.delete(url);
        this.failures.delete(url);
        const value = cleanPreviewMetadata(raw);
        this.entries.set(url, { value, at: this.now() });
        while (this.entries.size > LINK_PREVIEW_MAX) this.entries.delete(this.entries.keys().next().value as string);
        return value;
      },
      () => {
        this.inFlight.delete(url);
        this.failures.set(url, this.now());
        throw new Error(PREVIEW_UNAVAILABLE);
      },
    );
    this.inFlight.set(url, promise);
    return promise;
  }
}

export interface PreviewCard {
  siteName: string;
  host: string;
  title: string;
  subline: string;
  imageDataUrl: string;
  imageUrl: string;
  ariaLabel: string;
}

// A path segment as written, where its escapes do not decode.
function decodedSegment(segment: string): string {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

export function previewCard(href: string, label: string, metadata: LinkPreviewMetadata | null): PreviewCard {
  const url = parseValidUrl(href)!;
  const host = url.hostname.replace(/^www\./, "");
  const segments = url.pathname.split("/").filter(Boolean);
  const lastSegment = visibleText(decodedSegment(segments[segments.length - 1] ?? ""));
  const segmentTitle =
    lastSegment && !/^[0-9a-fA-F]{20,}$/.test(lastSegment) ? lastSegment.replace(/[-_]/g, " ").slice(0, 120) : "";
  const labelIsUrl = Boolean(parseValidUrl(label));
  const title = metadata?.title || (!labelIsUrl && label && label !== host ? label : "") || segmentTitle || host;
  const path = url.pathname === "/" ? "" : url.pathname.slice(0, 120);
  return {
    siteName: metadata?.siteName || host,
    host,
    title,
    subline: metadata?.description || path,
    imageDataUrl: metadata?.imageDataUrl ?? "",
    imageUrl: metadata?.imageUrl ?? "",
    ariaLabel: `Open ${title} on ${host}`,
  };
}
