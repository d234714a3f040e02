// The four progress tiles of a setup panel and the inputs both panels take.
import { useEffect, useRef } from "react";
import { desktopCommandErrorMessage } from "../bridge/desktop";
import type { SetupTile } from "./rules";

export interface SetupPanelProps {
  endpoint: string;
  port: string;
  onRefreshAuth: () => void;
  onSaved?: () => void;
  onEnterChat?: (model?: string) => void | Promise<void>;
}

export function SetupTiles({ tiles }: { tiles: SetupTile[] }) {
  return (
    <ol className="setup-tiles">
      {tiles.map((t) => (
        <li key={t.label} data-complete={t.complete ? "true" : "false"} data-active={t.active ? "true" : "false"}>
          <strong>{t.label}</strong>
          <span>{t.detail}</span>
        </li>
      ))}
    </ol>
  );
}

// Whether the panel is still shown, for work that ends after it closed.
export function useMountedRef() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

export const commandMessage = (e: unknown) => (e === null || e === undefined ? "" : desktopCommandErrorMessage(e));
