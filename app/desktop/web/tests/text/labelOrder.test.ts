import { describe, expect, it } from "vitest";
import { labelComparer } from "../../src/text/labelOrder";

// Labels built from the characters where the orders part ways: case, digits against letters, spaces,
// punctuation on either side of the letters, and letters the collator treats as accented or extra.
const PIECES = [
  "a",
  "A",
  "b",
  "B",
  "z",
  "Z",
  "0",
  "1",
  "9",
  " ",
  "-",
  ".",
  "_",
  "~",
  "[",
  "@",
  "é",
  "å",
  "Aa",
  "ch",
  "y",
  "ı",
];

function corpus(): string[] {
  const out = [
    "",
    "OpenAI",
    "Claude",
    "Ollama",
    "LM Studio",
    "GitHub Copilot",
    "openai",
    "Open AI",
    "xAI",
    "Z.ai",
    "Groq",
    "Google Gemini",
    "OpenRouter",
    "Copilot 2",
    "Copilot 10",
  ];
  let seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
  for (let i = 0; i < 400; i += 1) {
    let label = "";
    for (let n = next() % 5; n >= 0; n -= 1) label += PIECES[next() % PIECES.length];
    out.push(label);
  }
  return out;
}

describe("labelComparer", () => {
  it.each(["en-US", "en-GB", "en-US-u-va-posix", "en-US-u-kn", "en-US-u-co-phonebk", "sv", "da", "lt", "de"])(
    "orders labels as the collator of %s does",
    (locale) => {
      const collator = new Intl.Collator(locale, { sensitivity: "base" });
      const compare = labelComparer(locale);
      const labels = corpus();
      const wrong: string[] = [];
      for (const a of labels) {
        for (const b of labels) {
          if (Math.sign(compare(a, b)) !== Math.sign(collator.compare(a, b)))
            wrong.push(`${JSON.stringify(a)} vs ${JSON.stringify(b)}`);
        }
      }
      expect(wrong.slice(0, 5)).toEqual([]);
      expect([...labels].sort(compare)).toEqual([...labels].sort(collator.compare));
    },
  );

  it("follows the page's own locale when given none", () => {
    const collator = new Intl.Collator(undefined, { sensitivity: "base" });
    const labels = corpus();
    expect([...labels].sort(labelComparer())).toEqual([...labels].sort(collator.compare));
  });
});
