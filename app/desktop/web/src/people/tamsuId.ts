// Tamsu IDs: nine digits, never starting with 0, shown as "@" + the digits.
// Typed input may start with "@" and carry spaces or hyphens between digits.

export function parseTamsuId(input: string): string | null {
  let text = input.trim();
  if (text.startsWith("@")) text = text.slice(1).trim();
  if (!/^\d(?:[\d -]*\d)?$/.test(text)) return null;
  const digits = text.replace(/[ -]/g, "");
  return /^[1-9]\d{8}$/.test(digits) ? digits : null;
}

export function formatTamsuId(id: string | null | undefined): string | null {
  const digits = id ? parseTamsuId(id) : null;
  return digits ? `@${digits}` : null;
}
