// "What's New": shown once per version after the workspace is ready, with
// the highlights of the running release.
import { useEffect, useRef, useState } from "react";
import { desktopCommand } from "../bridge/commands";
import { invokeDirect, isDesktopShell } from "../bridge/desktop";
import { desktopFetch } from "../bridge/http";
import { cloudApiOrigin } from "../cloud/origin";
import {
  releaseHighlights,
  releaseLabel,
  usableReleaseMetadata,
  validVersion,
  type ReleaseHighlight,
  type ReleaseMetadata,
} from "./releaseNotes";
import "./updates.css";
import { useEscapeLayer } from "../shared/escape";

export const LAST_SHOWN_KEY = "tamsu.desktop.whatsNew.v1.lastShownVersion";
const METADATA_TIMEOUT_MS = 8000;

export interface WhatsNewSource {
  version(): Promise<string>;
  metadata(version: string, signal: AbortSignal): Promise<unknown>;
}

const nativeSource: WhatsNewSource = {
  version: () => invokeDirect<string>("plugin:app|version"),
  async metadata(version, signal) {
    const reply = await desktopFetch(`${cloudApiOrigin()}/updates/releases/${encodeURIComponent(version)}/metadata`, {
      method: "GET",
      headers: { Accept: "application/json", "Cache-Control": "no-cache" },
      signal,
    });
    if (reply.status < 200 || reply.status > 299) return null;
    return JSON.parse(await reply.text());
  },
};

function readLastShown(): string | null {
  try {
    return localStorage.getItem(LAST_SHOWN_KEY);
  } catch {
    return null;
  }
}

// The release to show, or null when there is none (all failures are silent).
export async function releaseToShow(source: WhatsNewSource): Promise<ReleaseMetadata | null> {
  const version = validVersion(await source.version().catch(() => ""));
  if (!version || readLastShown() === version) return null;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), METADATA_TIMEOUT_MS);
  try {
    return usableReleaseMetadata(await source.metadata(version, controller.signal), version);
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

const ICONS: Record<ReleaseHighlight["kind"], string> = { "sign-in": "🔑", collaboration: "👥", general: "✨" };

export function WhatsNewDialog({ release, onClose }: { release: ReleaseMetadata; onClose(): void }) {
  const highlights = releaseHighlights(release.version, release.notes);
  const first = useRef<HTMLButtonElement>(null);
  useEscapeLayer(onClose);
  useEffect(() => {
    first.current?.focus();
    try {
      localStorage.setItem(LAST_SHOWN_KEY, release.version);
    } catch {
      // shown again next time
    }
  }, [release.version]);
  const count = highlights.length;
  const date = new Date(release.pubDate).toLocaleDateString(undefined, {
    year: "numeric",
    month: "long",
    day: "numeric",
    timeZone: "UTC",
  });
  return (
    <div className="tamsu-sheet-backdrop">
      <section
        className="tamsu-sheet tamsu-whats-new"
        role="dialog"
        aria-modal="true"
        aria-labelledby="whats-new-title"
        aria-describedby="whats-new-text"
      >
        <header className="tamsu-sheet-head">
          <h2 id="whats-new-title">What’s New in Tamsu</h2>
          <button type="button" aria-label="Close What’s New" onClick={onClose}>
            ×
          </button>
        </header>
        <p id="whats-new-text">{`${count} product ${count === 1 ? "update" : "updates"} in the ${releaseLabel(release.version)} release.`}</p>
        <p>
          <span className="tamsu-chip">{release.version}</span> <time dateTime={release.pubDate}>{date}</time>
        </p>
        <ul aria-label="Release highlights">
          {highlights.map((h, i) => (
            <li key={i} data-kind={h.kind}>
              <span aria-hidden="true">{ICONS[h.kind]}</span> <span className="category">{h.category}</span>
              <strong>{h.title}</strong>
              {h.detail && <p>{h.detail}</p>}
            </li>
          ))}
        </ul>
        <footer>
          {release.changelogUrl && (
            <button
              type="button"
              onClick={() =>
                void desktopCommand("desktop_open_external_url", { url: release.changelogUrl }).catch(() => {})
              }
            >
              View full changelog
            </button>
          )}
          <button type="button" ref={first} onClick={onClose}>
            Continue
          </button>
        </footer>
      </section>
    </div>
  );
}

export function WhatsNewHost({ source }: { source?: WhatsNewSource }) {
  const [release, setRelease] = useState<ReleaseMetadata | null>(null);
  useEffect(() => {
    if (!source && !isDesktopShell()) return;
    let live = true;
    void releaseToShow(source ?? nativeSource).then((found) => live && setRelease(found));
    return () => {
      live = false;
    };
  }, [source]);
  return release ? <WhatsNewDialog release={release} onClose={() => setRelease(null)} /> : null;
}
