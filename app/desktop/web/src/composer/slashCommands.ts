// Slash commands of the composer: the menu, the commands run here, and their texts.
import type { SlashCommand } from "../chats/chatState";

export const HOTKEYS_TEXT = [
  "Desktop shortcuts",
  "",
  "Enter — send message",
  "Shift+Enter — newline",
  "↑/↓ — navigate slash commands",
  "Tab — accept slash command or @ selection",
  "Esc — close slash command or @ menu",
  "⌘/Ctrl+. — open settings",
].join("\n");

/** The settings' shortcut of the hotkeys above: ⌘. or Ctrl+. alone, wherever the focus is. */
export function opensSettings(
  event: Pick<KeyboardEvent, "key" | "metaKey" | "ctrlKey" | "altKey" | "shiftKey">,
): boolean {
  return event.key === "." && (event.metaKey || event.ctrlKey) && !event.altKey && !event.shiftKey;
}

export const HELP_TEXT = [
  "Available commands:",
  "",
  "/name      Rename current session",
  "/session   Show session info tab",
  "/new       Start a new session",
  "/reload    Refresh runtime-backed desktop state",
  "/skill     Manage loaded skills",
  "",
  "Type @ to add a reference or mention a contact or agent.",
].join("\n");

/** The menu shows while the trimmed draft starts with "/" and holds no blank. */
export function slashMenuItems(draft: string, commands: SlashCommand[]): SlashCommand[] | null {
  const typed = draft.trim();
  if (!typed.startsWith("/") || /\s/.test(typed)) return null;
  if (typed === "/") return commands;
  const lower = typed.toLowerCase();
  const rest = lower.slice(1);
  return commands.filter((command) => {
    const value = command.value.toLowerCase();
    const label = command.label.toLowerCase();
    if (value.startsWith(lower) || label.startsWith(lower)) return true;
    return [value, label, (command.detail ?? "").toLowerCase()].some((field) => field.includes(rest));
  });
}

export const COPIED_TEXT = "Copied the latest assistant response to your clipboard.";
export const NOTHING_TO_COPY_TEXT = "No assistant response available to copy yet.";
export const RELOADED_TEXT = "Reloaded desktop chat state, auth, and slash commands.";

/** Puts a text on the clipboard; false when the page may not. */
export async function copyText(text: string): Promise<boolean> {
  try {
    if (!navigator.clipboard) return false;
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

export const LOCAL_COMMAND_WORDS = [
  "/settings",
  "/model",
  "/export",
  "/import",
  "/copy",
  "/name",
  "/session",
  "/hotkeys",
  "/login",
  "/logout",
  "/new",
  "/compact",
  "/resume",
  "/reload",
  "/install",
  "/skill",
  "/update",
  "/image",
  "/help",
  "/quit",
  "/exit",
];

export type LocalCommand =
  | { kind: "new-session" }
  | { kind: "open-settings"; section?: "auth" }
  | { kind: "open-session-info" }
  | { kind: "model"; query: string }
  | { kind: "rename"; title: string }
  | { kind: "copy-latest" }
  | { kind: "reply"; text: string }
  | { kind: "reload" }
  | { kind: "skill"; text: string };

/** A message without attachments that begins with a known command word runs here; null otherwise. */
export function localCommand(message: string, attachmentCount: number): LocalCommand | null {
  if (attachmentCount > 0) return null;
  const trimmed = message.trim();
  const word = trimmed.split(/\s+/)[0]?.toLowerCase() ?? "";
  if (!LOCAL_COMMAND_WORDS.includes(word)) return null;
  const rest = trimmed.slice(word.length).trim();
  switch (word) {
    case "/new":
      return { kind: "new-session" };
    case "/settings":
      return { kind: "open-settings" };
    case "/login":
    case "/logout":
      return { kind: "open-settings", section: "auth" };
    case "/session":
      return { kind: "open-session-info" };
    case "/model":
      return { kind: "model", query: rest };
    case "/name":
      return { kind: "rename", title: rest };
    case "/copy":
      return { kind: "copy-latest" };
    case "/help":
      return { kind: "reply", text: HELP_TEXT };
    case "/hotkeys":
      return { kind: "reply", text: HOTKEYS_TEXT };
    case "/reload":
      return { kind: "reload" };
    case "/skill":
      return { kind: "skill", text: trimmed };
    default:
      return { kind: "reply", text: `${word} is not wired on desktop yet.` };
  }
}

export function isSlashCommandMessage(message: string): boolean {
  return /^\/\S/.test(message.trim());
}

export interface ModelOption {
  value: string;
  label: string;
  detail?: string;
}

/** "/model <query>": the first option whose value, label and detail contain the query. */
export function matchModel(options: ModelOption[], query: string): ModelOption | null {
  const needle = query.trim().toLowerCase();
  if (!needle) return null;
  return (
    options.find((option) =>
      [option.value, option.label, option.detail ?? ""].join(" ").toLowerCase().includes(needle),
    ) ?? null
  );
}
