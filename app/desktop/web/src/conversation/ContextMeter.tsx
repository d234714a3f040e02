// The context-window button of the composer with its hover card.
import { useState } from "react";
import type { ContextWindowStatus } from "../chats/chatState";
import { meterFigures } from "./contextMeter";

export function ContextMeter({
  status,
  cacheText,
}: {
  status: ContextWindowStatus | null | undefined;
  cacheText?: string | null;
}) {
  const [open, setOpen] = useState(false);
  if (!status)
    return <span className="tamsu-context-meter-space" style={{ display: "inline-block", width: 18, height: 18 }} />;
  const figures = meterFigures(status);
  const circumference = 2 * Math.PI * 6;
  const arc = figures.percent === null ? 0 : (figures.percent / 100) * circumference;
  return (
    <span className="tamsu-context-meter" onMouseEnter={() => setOpen(true)} onMouseLeave={() => setOpen(false)}>
      <button
        type="button"
        aria-label="Context window"
        onFocus={() => setOpen(true)}
        onBlur={() => setOpen(false)}
        style={{ width: 18, height: 18 }}
      >
        <svg width={14} height={14} viewBox="0 0 14 14" aria-hidden="true">
          <circle cx={7} cy={7} r={6} fill="none" strokeWidth={2} className="tamsu-meter-track" />
          {figures.percent !== null && (
            <circle
              cx={7}
              cy={7}
              r={6}
              fill="none"
              strokeWidth={2}
              strokeDasharray={`${arc} ${circumference}`}
              transform="rotate(-90 7 7)"
              className={`tamsu-meter-${figures.level}`}
            />
          )}
        </svg>
      </button>
      {open && (
        <div role="tooltip" className="tamsu-context-card" style={{ width: 264 }}>
          <div>Context window:</div>
          <div>
            {figures.usedLabel} used ({figures.leftLabel} left)
          </div>
          <div>{figures.tokensLabel}</div>
          {status.autoCompaction ? (
            <>
              <div>Auto-compresses before Tamsu responds once usage reaches {figures.threshold}%.</div>
              <div className={`tamsu-meter-notice tamsu-meter-notice-${figures.noticeLevel}`}>{figures.notice}</div>
            </>
          ) : (
            <div>{figures.notice}</div>
          )}
          {cacheText && (
            <>
              <hr />
              <div>Cache hit rate:</div>
              <div>{cacheText}</div>
            </>
          )}
        </div>
      )}
    </span>
  );
}
