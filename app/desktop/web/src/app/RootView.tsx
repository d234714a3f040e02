// One root view per window, chosen by the page's query, with the state the
// window's parts share.
import { lazy, Suspense, useEffect, useState } from "react";
import { isDesktopShell } from "../bridge/desktop";
import { WindowContext, WindowRoot } from "../window/windowContext";
import { MainApplication } from "./MainApplication";

// The other windows' views are read only by their windows: the main window's sign-in page shows without them.
const CallWindowView = lazy(async () => ({ default: (await import("./CallWindowView")).CallWindowView }));
const MediaPreviewView = lazy(async () => ({ default: (await import("./MediaPreviewView")).MediaPreviewView }));
const AuthPopupView = lazy(async () => ({ default: (await import("./AuthPopupView")).AuthPopupView }));

export type WindowView = "auth-popup" | "media-preview" | "call" | "main";

export function chooseView(search: string): WindowView {
  const q = new URLSearchParams(search);
  if (q.get("authPopup") === "1") return "auth-popup";
  if (q.get("mediaPreview") === "1") return "media-preview";
  if (q.get("callWindow") === "1") return "call";
  return "main";
}

export function RootView({ search = window.location.search }: { search?: string }) {
  const [root] = useState(() => new WindowRoot());
  return (
    <WindowContext.Provider value={root}>
      <WindowView search={search} />
    </WindowContext.Provider>
  );
}

function WindowView({ search }: { search: string }) {
  useEffect(() => {
    if (!isDesktopShell()) return;
    document.documentElement.classList.add("tamsu-native-shell");
    document.body.classList.add("tamsu-native-shell");
    return () => {
      document.documentElement.classList.remove("tamsu-native-shell");
      document.body.classList.remove("tamsu-native-shell");
    };
  }, []);
  const view = chooseView(search);
  const q = new URLSearchParams(search);
  if (view === "auth-popup")
    return (
      <Suspense fallback={null}>
        <AuthPopupView search={search} />
      </Suspense>
    );
  if (view === "media-preview")
    return (
      <Suspense fallback={null}>
        <MediaPreviewView requestId={(q.get("mediaPreviewRequest") ?? "").trim()} />
      </Suspense>
    );
  if (view === "call")
    return (
      <Suspense fallback={null}>
        <CallWindowView requestId={(q.get("callWindowRequest") ?? "").trim()} />
      </Suspense>
    );
  return <MainApplication />;
}
