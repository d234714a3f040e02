// A view whose module is read the first time it is drawn, inside its own
// Suspense so only its place waits (`waiting` keeps that place meanwhile);
// `preload` reads it ahead, at a hover or focus of what opens it, and a view
// drawn once its module is read is drawn at once, without waiting a turn.
import { createElement, lazy, Suspense, useState, type ComponentType, type ReactElement, type ReactNode } from "react";

export type OnDemandView<P> = ((props: P) => ReactElement) & { preload(): void };

export function viewOnDemand<P extends object>(
  load: () => Promise<ComponentType<P>>,
  waiting: ReactNode = null,
): OnDemandView<P> {
  let read: ComponentType<P> | null = null;
  let reading: Promise<{ default: ComponentType<P> }> | null = null;
  const start = () => (reading ??= load().then((component) => ({ default: (read = component) })));
  const View = lazy(start) as ComponentType<P>;
  function OnDemand(props: P) {
    // Each drawn instance keeps the element type it started with, so the module's arrival never remounts it.
    const [shown] = useState(() => read ?? View);
    return createElement(Suspense, { fallback: waiting }, createElement(shown, props));
  }
  return Object.assign(OnDemand, { preload: () => void start().catch(() => undefined) });
}
