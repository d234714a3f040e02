// The stored appearance and what it resolves to.
export type ThemeMode = "light" | "dark" | "auto";
export const THEME_MODE_KEY = "tamsu.themeMode.v1";
export const CHAT_THEME_KEY = "tamsu.chatTheme.v1";

export function storedThemeMode(): ThemeMode {
  try {
    const v = localStorage.getItem(THEME_MODE_KEY);
    return v === "light" || v === "dark" || v === "auto" ? v : "auto";
  } catch {
    return "auto";
  }
}

export function storedChatTheme(): string | null {
  try {
    return localStorage.getItem(CHAT_THEME_KEY);
  } catch {
    return null;
  }
}

export function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches;
}

export function resolveTheme(mode: ThemeMode, systemDark: boolean): "light" | "dark" {
  return mode === "auto" ? (systemDark ? "dark" : "light") : mode;
}

export function prefersReducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}
