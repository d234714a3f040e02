// Text of other people's that names something (a person, a file, a linked page) as it is shown: the
// characters that reorder what follows them (bidirectional embeddings, overrides, isolates and marks) and
// the control characters are left out, a line break or tab read as a space. "invoice" + U+202E + "fdp.exe"
// reads as the ".exe" it is, not as a ".pdf".
const HIDDEN = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
const BREAKS = /[\t\n\r]/g;

export function visibleText(text: string): string {
  return text.replace(BREAKS, " ").replace(HIDDEN, "");
}
