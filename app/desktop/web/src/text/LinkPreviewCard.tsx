// The preview card of a message's first https link; metadata only through the back end, in the desktop only.
import { useEffect, useState } from "react";
import { desktopCommand } from "../bridge/commands";
import { isDesktopShell } from "../bridge/desktop";
import { useDrawableImage } from "../images/useRemoteImage";
import { firstPreviewLink, LinkPreviewCache, previewCard, previewRefusal, type LinkPreviewMetadata } from "./linkPreview";
import { openExternalLink } from "./openLink";

let cache: LinkPreviewCache | null = null;

export function linkPreviewCache(): LinkPreviewCache {
  cache ??= new LinkPreviewCache((url) => desktopCommand("desktop_fetch_link_preview_metadata", { url }));
  return cache;
}

export function LinkPreviewCard({ text }: { text: string }) {
  const link = firstPreviewLink(text);
  const href = link && !previewRefusal(link.href) && isDesktopShell() ? link.href : null;
  const [metadata, setMetadata] = useState<LinkPreviewMetadata | null>(() => (href ? linkPreviewCache().peek(href) : null));
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (!href) return;
    let live = true;
    linkPreviewCache()
      .load(href)
      .then((value) => live && setMetadata(value), () => live && setFailed(true));
    return () => {
      live = false;
    };
  }, [href]);
  const card = href && link ? previewCard(href, link.label, metadata) : null;
  const image = useDrawableImage(card?.imageDataUrl || card?.imageUrl || "");
  if (!card || failed || !metadata) return null;
  return (
    <a
      className="tamsu-link-preview"
      href={href!}
      aria-label={card.ariaLabel}
      rel="noopener noreferrer"
      onClick={(event) => {
        event.preventDefault();
        openExternalLink(href!);
      }}
    >
      {image && <img src={image} alt="" loading="lazy" />}
      <span className="tamsu-link-preview-site">{card.siteName}</span>
      <span className="tamsu-link-preview-title">{card.title}</span>
      {card.subline && <span className="tamsu-link-preview-subline">{card.subline}</span>}
    </a>
  );
}
