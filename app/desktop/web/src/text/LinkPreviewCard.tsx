// The preview card of a message's first https link; metadata only through the back end, in the desktop only.
// A preview asks the link's site for its page, telling it this computer's address and when the message was
// shown: the user's own messages and their agent's answers are previewed at once, anyone else's only once the
// user asks for it.
import { useEffect, useState } from "react";
import { desktopCommand } from "../bridge/commands";
import { isDesktopShell } from "../bridge/desktop";
import { useDrawableImage } from "../images/useRemoteImage";
import {
  firstPreviewLink,
  LinkPreviewCache,
  previewCard,
  previewRefusal,
  type LinkPreviewMetadata,
} from "./linkPreview";
import { openExternalLink } from "./openLink";

// Same for every window: a memo of the back end's reads of a link, which are the program's.
let cache: LinkPreviewCache | null = null;

export function linkPreviewCache(): LinkPreviewCache {
  cache ??= new LinkPreviewCache((url) => desktopCommand("desktop_fetch_link_preview_metadata", { url }));
  return cache;
}

export function LinkPreviewCard({ text, automatic }: { text: string; automatic: boolean }) {
  const link = firstPreviewLink(text);
  const href = link && !previewRefusal(link.href) && isDesktopShell() ? link.href : null;
  const [metadata, setMetadata] = useState<LinkPreviewMetadata | null>(() =>
    href ? linkPreviewCache().peek(href) : null,
  );
  const [failed, setFailed] = useState(false);
  const [asked, setAsked] = useState(automatic);
  const wanted = asked || automatic;
  useEffect(() => {
    if (!href || !wanted) return;
    let live = true;
    linkPreviewCache()
      .load(href)
      .then(
        (value) => live && setMetadata(value),
        () => live && setFailed(true),
      );
    return () => {
      live = false;
    };
  }, [href, wanted]);
  const card = href && link ? previewCard(href, link.label, metadata) : null;
  const image = useDrawableImage(card && metadata ? card.imageDataUrl || card.imageUrl : "");
  if (!card || failed) return null;
  if (!metadata) {
    if (wanted) return null;
    return (
      <button
        type="button"
        className="tamsu-link-preview tamsu-link-preview-ask"
        aria-label={`Load preview of ${card.host}`}
        onClick={() => setAsked(true)}
      >
        <span className="tamsu-link-preview-title">Load preview</span>
        <span className="tamsu-link-preview-site">{card.host}</span>
      </button>
    );
  }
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
