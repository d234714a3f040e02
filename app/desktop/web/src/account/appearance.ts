// The stored appearance (light or dark mode, chat theme) and applying it to
// the document and the native window.
import { isDesktopShell } from "../bridge/desktop";
import { quietly, windowOp } from "../bridge/window";
import { CHAT_THEME_KEY, THEME_MODE_KEY, storedThemeMode, type ThemeMode } from "../window/theme";

export type ChatTheme = "quiet" | "midnight" | "sand" | "ocean";

export const THEME_MODE_CHOICES: Array<{ value: ThemeMode; label: string; description: string }> = [
  { value: "auto", label: "System", description: "Match your device" },
  { value: "light", label: "Light", description: "Always use light appearance" },
  { value: "dark", label: "Dark", description: "Always use dark appearance" },
];

export const CHAT_THEME_CHOICES: Array<{ value: ChatTheme; label: string; description: string }> = [
  { value: "quiet", label: "Quiet Signal", description: "Calm neutrals with restrained blue signals" },
  { value: "midnight", label: "Midnight Violet", description: "Deep violet surfaces with a subtle star field" },
  { value: "sand", label: "Warm Sand", description: "Low-glare earth tones with warm message color" },
  { value: "ocean", label: "Ocean Slate", description: "Cool mineral surfaces with a quiet ripple pattern" },
];

export function readChatTheme(raw: string | null): ChatTheme {
  return raw === "midnight" || raw === "sand" || raw === "ocean" || raw === "quiet" ? raw : "quiet";
}

export function storedChatThemeValue(): ChatTheme {
  try {
    return readChatTheme(localStorage.getItem(CHAT_THEME_KEY));
  } catch {
    return "quiet";
  }
}

function store(key: string, value: string) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // the choice still applies for this page
  }
}

// Light only when the system says it prefers light; dark when it cannot be asked.
export function resolvedMode(mode: ThemeMode): "light" | "dark" {
  if (mode !== "auto") return mode;
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: light)").matches
    ? "light"
    : "dark";
}

export function applyAppearance(mode: ThemeMode = storedThemeMode(), chatTheme: ChatTheme = storedChatThemeValue()) {
  const theme = resolvedMode(mode);
  const body = document.body;
  body.classList.toggle("theme-dark", theme === "dark");
  body.classList.toggle("theme-light", theme === "light");
  document.documentElement.style.colorScheme = theme;
  body.setAttribute("data-tamsu-chat-theme", chatTheme);
  if (isDesktopShell()) void quietly(() => windowOp("set_theme", { value: mode === "auto" ? null : mode }));
}

export function setThemeMode(mode: ThemeMode) {
  store(THEME_MODE_KEY, mode);
  applyAppearance(mode);
}

export function setChatTheme(theme: ChatTheme) {
  store(CHAT_THEME_KEY, theme);
  applyAppearance(undefined, theme);
}
