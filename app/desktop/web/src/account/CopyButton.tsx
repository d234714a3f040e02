// A button that copies a text and says for 1800 ms whether it worked.
import { useEffect, useRef, useState } from "react";

export function CopyButton({ label, value }: { label: string; value: string | null }) {
  const [state, setState] = useState<"idle" | "copied" | "failed">("idle");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const copy = async () => {
    let ok = false;
    try {
      if (value && navigator.clipboard) {
        await navigator.clipboard.writeText(value);
        ok = true;
      }
    } catch {
      ok = false;
    }
    setState(ok ? "copied" : "failed");
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setState("idle"), 1800);
  };
  const name = state === "copied" ? `${label} copied` : state === "failed" ? `Copy ${label} failed` : `Copy ${label}`;
  return (
    <button type="button" className="tamsu-copy-button" aria-label={name} onClick={() => void copy()}>
      {state === "copied" ? "Copied" : state === "failed" ? "Copy failed" : "Copy"}
    </button>
  );
}
