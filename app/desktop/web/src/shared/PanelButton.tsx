// A button of the provider and setup panels: it acts on the first of
// mouse-up, pointer-up or click and ignores further activations within
// 250 ms, and its events never reach the window's drag region.
import { useRef, type ButtonHTMLAttributes, type ReactNode, type SyntheticEvent } from "react";

export const PANEL_BUTTON_WINDOW_MS = 250;

export function activationGate(now: () => number = () => performance.now()) {
  let last = -Infinity;
  return () => {
    const t = now();
    if (t - last < PANEL_BUTTON_WINDOW_MS) return false;
    last = t;
    return true;
  };
}

interface PanelButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "onClick"> {
  onActivate: () => void;
  children: ReactNode;
}

export function PanelButton({ onActivate, children, disabled, className, ...rest }: PanelButtonProps) {
  const gate = useRef(activationGate());
  const fire = (event: SyntheticEvent) => {
    event.stopPropagation();
    if (disabled) return;
    if ("button" in event && (event as unknown as MouseEvent).button !== 0) return;
    if (gate.current()) onActivate();
  };
  const stop = (event: SyntheticEvent) => event.stopPropagation();
  return (
    <button
      type="button"
      data-no-drag=""
      className={className ? `panel-button ${className}` : "panel-button"}
      disabled={disabled}
      onMouseDown={stop}
      onPointerDown={stop}
      onMouseUp={fire}
      onPointerUp={fire}
      onClick={fire}
      onKeyDown={(event) => {
        event.stopPropagation();
        if ((event.key === "Enter" || event.key === " ") && !disabled) {
          event.preventDefault();
          if (gate.current()) onActivate();
        }
      }}
      {...rest}
    >
      {children}
    </button>
  );
}
