// Draws message texts, answers and Markdown: blocks, inline pieces, mentions, emoji, code, tables and diagrams.
import { EmojiGlyph } from "../emoji/EmojiGlyph";
import { usePickerData } from "../emoji/pickerData";
import { Fragment, memo, useMemo, type ReactNode } from "react";
import type { MentionRecord } from "../transcript/types";
import { isResultStepsTable, parseBlocks, resultSteps, type Block, type ListBlock } from "./blocks";
import { CodeBlock } from "./CodeBlock";
import { linkDisplayLabel, mentionAriaLabel, parseInline, splitTextPieces, type Inline } from "./inline";
import { openExternalLink } from "./openLink";
import { allTransparent, SiteIconHosts } from "./siteIcon";
import { useDrawableImage } from "../images/useRemoteImage";

// Same for every window: which sites give an icon, the same wherever it is drawn.
const siteIcons = new SiteIconHosts();

function SiteIcon({ href }: { href: string }) {
  const icon = siteIcons.iconFor(href);
  const source = useDrawableImage(icon);
  if (!source) return null;
  return (
    <img
      className="tamsu-site-icon"
      src={source}
      alt=""
      width={16}
      height={16}
      onError={() => siteIcons.markMissing(href)}
      onLoad={(event) => {
        try {
          const canvas = document.createElement("canvas");
          canvas.width = 16;
          canvas.height = 16;
          const context = canvas.getContext("2d");
          if (!context) return;
          context.drawImage(event.currentTarget, 0, 0, 16, 16);
          if (allTransparent(context.getImageData(0, 0, 16, 16).data)) {
            siteIcons.markMissing(href);
            event.currentTarget.style.display = "none";
          }
        } catch {
          // A drawing that cannot be read back keeps the icon.
        }
      }}
    />
  );
}

// Same for every window: a memo of parsed texts (parsing is pure).
const blockCache = new Map<string, Block[]>();

/** Parsing is pure; the most recent texts keep their blocks. */
export function cachedBlocks(text: string, keepLineBreaks: boolean): Block[] {
  const key = `${keepLineBreaks ? 1 : 0}${text}`;
  let blocks = blockCache.get(key);
  if (!blocks) {
    blocks = parseBlocks(text, keepLineBreaks);
    blockCache.set(key, blocks);
    if (blockCache.size > 500) blockCache.delete(blockCache.keys().next().value as string);
  }
  return blocks;
}

interface TextOptions {
  mentions?: MentionRecord[];
  siteIcons?: boolean;
  onMention?: (mention: MentionRecord) => void;
}

function PlainPieces({ text, options }: { text: string; options: TextOptions }) {
  const pieces = splitTextPieces(text, options.mentions);
  // Emoji and ":blob:" shortcodes are drawn from the emoji data, loaded once the first text needs it.
  const emoji = usePickerData(pieces.some((piece) => piece.kind === "emoji" || piece.kind === "shortcode"));
  return (
    <>
      {pieces.map((piece, index) => {
        if (piece.kind === "text") return <Fragment key={index}>{piece.text}</Fragment>;
        if (piece.kind === "emoji" || piece.kind === "shortcode") {
          const item = emoji?.index.lookupText(piece.text) ?? null;
          if (!item)
            return (
              <span key={index} className="tamsu-emoji" title={piece.kind === "shortcode" ? piece.name : undefined}>
                {piece.text}
              </span>
            );
          if (item.source === "noto") return <EmojiGlyph key={index} item={item} index={emoji!.index} />;
          return (
            <span key={index} className="tamsu-emoji tamsu-emoji-blob" title={item.name}>
              <EmojiGlyph item={item} index={emoji!.index} size={28} />
            </span>
          );
        }
        const mention = piece.mention;
        const label = mentionAriaLabel(mention, piece.text);
        if (mention.kind === "person" && mention.identityId && options.onMention) {
          return (
            <button
              key={index}
              type="button"
              className="tamsu-mention tamsu-mention-person"
              aria-label={`Open ${piece.text.replace(/^@/, "")} profile`}
              onClick={() => options.onMention?.(mention)}
            >
              {piece.text}
            </button>
          );
        }
        return (
          <span key={index} className={`tamsu-mention tamsu-mention-${mention.kind}`} aria-label={label}>
            {piece.text}
          </span>
        );
      })}
    </>
  );
}

function InlinePieces({ pieces, options }: { pieces: Inline[]; options: TextOptions }): ReactNode {
  return pieces.map((piece, index) => {
    switch (piece.kind) {
      case "link":
        return (
          <a
            key={index}
            href={piece.href}
            className="tamsu-link"
            rel="noopener noreferrer"
            target="_blank"
            onClick={(event) => {
              event.preventDefault();
              openExternalLink(piece.href);
            }}
          >
            {options.siteIcons && <SiteIcon href={piece.href} />}
            {linkDisplayLabel(piece.label, piece.href)}
          </a>
        );
      case "code":
        return <code key={index}>{piece.text}</code>;
      case "strong":
        return (
          <strong key={index}>
            <InlinePieces pieces={piece.children} options={options} />
          </strong>
        );
      case "em":
        return (
          <em key={index}>
            <InlinePieces pieces={piece.children} options={options} />
          </em>
        );
      default:
        return <PlainPieces key={index} text={piece.text} options={options} />;
    }
  });
}

function InlineText({ text, options }: { text: string; options: TextOptions }) {
  const lines = text.split("\n");
  return (
    <>
      {lines.map((line, index) => (
        <Fragment key={index}>
          {index > 0 && <br />}
          <InlinePieces pieces={parseInline(line)} options={options} />
        </Fragment>
      ))}
    </>
  );
}

function ListView({ block, options }: { block: ListBlock; options: TextOptions }) {
  const Tag = block.ordered ? "ol" : "ul";
  return (
    <Tag>
      {block.items.map((item, index) => (
        <li key={index} className={item.checked !== "none" ? "tamsu-task-item" : undefined}>
          {item.checked !== "none" && (
            <input type="checkbox" checked={item.checked === "checked"} readOnly disabled aria-label={item.text} />
          )}
          <InlineText text={item.text} options={options} />
          {item.children.map((child, childIndex) => (
            <ListView key={childIndex} block={child} options={options} />
          ))}
        </li>
      ))}
    </Tag>
  );
}

function TableView({ headers, rows, options }: { headers: string[]; rows: string[][]; options: TextOptions }) {
  if (isResultStepsTable(headers)) {
    return (
      <ol className="tamsu-result-steps" aria-label="Result steps">
        {resultSteps(headers, rows).map((step, index) => (
          <li key={index}>
            <div className="tamsu-result-step-title">
              {step.title} <span className={`tamsu-result-status tamsu-tone-${step.tone}`}>{step.status}</span>
            </div>
            <dl>
              <dt>Action</dt>
              <dd>
                <InlineText text={step.action} options={options} />
              </dd>
              <dt>Expected result</dt>
              <dd>
                <InlineText text={step.expected} options={options} />
              </dd>
              <dt>Actual result</dt>
              <dd>
                <InlineText text={step.actual} options={options} />
              </dd>
            </dl>
          </li>
        ))}
      </ol>
    );
  }
  return (
    <div className="tamsu-table-scroll" role="region" aria-label="Scrollable table" tabIndex={0}>
      <table>
        <thead>
          <tr>
            {headers.map((header, index) => (
              <th key={index}>
                <InlineText text={header} options={options} />
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((row, rowIndex) => (
            <tr key={rowIndex}>
              {headers.map((_, index) => (
                <td key={index}>
                  <InlineText text={row[index] ?? ""} options={options} />
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export interface MessageTextProps {
  text: string;
  tone?: "normal" | "muted";
  mentions?: MentionRecord[];
  keepLineBreaks?: boolean;
  siteIcons?: boolean;
  onMention?: (mention: MentionRecord) => void;
}

export const MessageText = memo(function MessageText({
  text,
  tone = "normal",
  mentions,
  keepLineBreaks = true,
  siteIcons = false,
  onMention,
}: MessageTextProps) {
  const blocks = useMemo(() => cachedBlocks(text, keepLineBreaks), [text, keepLineBreaks]);
  const options = { mentions, onMention, siteIcons };
  return (
    <div className={`tamsu-message-text tamsu-tone-${tone}`}>
      {blocks.map((block, index) => {
        switch (block.kind) {
          case "code":
            return <CodeBlock key={index} language={block.language} code={block.code} />;
          case "table":
            return <TableView key={index} headers={block.headers} rows={block.rows} options={options} />;
          case "heading": {
            const Tag = `h${block.level + 2}` as "h3" | "h4" | "h5";
            return (
              <Tag key={index}>
                <InlineText text={block.text} options={options} />
              </Tag>
            );
          }
          case "blockquote":
            return (
              <blockquote key={index}>
                <InlineText text={block.text} options={options} />
              </blockquote>
            );
          case "list":
            return <ListView key={index} block={block} options={options} />;
          default:
            return (
              <p key={index}>
                <InlineText text={block.text} options={options} />
              </p>
            );
        }
      })}
    </div>
  );
});
