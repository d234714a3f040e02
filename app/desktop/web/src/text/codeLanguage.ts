// Languages of code blocks and a small line highlighter.

const ALIASES: Record<string, string> = {
  js: "javascript",
  jsx: "javascript",
  mjs: "javascript",
  cjs: "javascript",
  ts: "typescript",
  tsx: "typescript",
  py: "python",
  py3: "python",
  sh: "bash",
  zsh: "bash",
  shell: "bash",
  yml: "yaml",
  md: "markdown",
  mdx: "markdown",
  htm: "html",
  xml: "html",
  svg: "html",
  mmd: "mermaid",
};

const SHELL_LINE = /^(?:\$ |>|sudo |cd |ls |pwd |echo |find |grep |git |npm |pnpm |yarn |cargo |rustc )/;

function guessLanguage(code: string): string {
  const trimmed = code.trim();
  if ((trimmed.startsWith("{") && trimmed.endsWith("}")) || (trimmed.startsWith("[") && trimmed.endsWith("]"))) {
    return "json";
  }
  if (code.split("\n").some((line) => SHELL_LINE.test(line))) return "bash";
  if (/\bfn\b|\blet mut\b|\bimpl\b|\bpub struct\b|\buse std::/.test(code)) return "rust";
  const signals = [
    /\b(?:const|let|function|import|export|return)\b/,
    /\b(?:interface|type|implements|readonly|public|private|protected)\b/,
    /=>/,
    /\b\w+\s*:\s*(?:string|number|boolean|void|any|unknown|[A-Z]\w*)\b/,
  ];
  if (signals.filter((signal) => signal.test(code)).length >= 2) return "typescript";
  return "text";
}

/** The language a block is highlighted as. */
export function codeLanguage(word: string, code: string): string {
  const lower = word.trim().toLowerCase();
  if (!lower) return guessLanguage(code);
  return ALIASES[lower] ?? lower;
}

export type TokenKind =
  "string" | "comment" | "keyword" | "number" | "literal" | "property" | "tag" | "value" | "plain";

export interface Token {
  kind: TokenKind;
  text: string;
}

const KEYWORDS: Record<string, string[]> = {
  javascript:
    "async await break case catch class const continue default delete do else export extends finally for from function if import in instanceof let new of return static super switch this throw try typeof var void while yield".split(
      " ",
    ),
  python:
    "and as assert async await break class continue def del elif else except finally for from global if import in is lambda nonlocal not or pass raise return try while with yield".split(
      " ",
    ),
  bash: "if then else elif fi for while do done case esac function in export local return".split(" "),
  rust: "as async await break const continue crate dyn else enum extern fn for if impl in let loop match mod move mut pub ref return self Self static struct super trait type unsafe use where while".split(
    " ",
  ),
  go: "break case chan const continue default defer else fallthrough for func go goto if import interface map package range return select struct switch type var".split(
    " ",
  ),
  cpp: "auto break case catch class const constexpr continue default delete do else enum explicit for if inline namespace new noexcept operator private protected public return static struct switch template this throw try typedef typename using virtual void while".split(
    " ",
  ),
  sql: "select from where insert into update delete create table join left right inner outer on group by order having limit values set and or not null as".split(
    " ",
  ),
};
KEYWORDS.typescript = [
  ...KEYWORDS.javascript,
  ..."interface type implements readonly public private protected enum namespace declare as keyof".split(" "),
];
KEYWORDS.c = KEYWORDS.cpp;
KEYWORDS["c++"] = KEYWORDS.cpp;

const HASH_COMMENT = new Set(["python", "bash", "yaml", "ruby", "toml"]);
const LITERALS = /^(?:true|false|null|undefined|None|True|False|nil)\b/;

/** Tokens of one line; comments that span lines are treated line by line. */
export function highlightLine(line: string, language: string): Token[] {
  const keywords = new Set(KEYWORDS[language] ?? []);
  const caseless = language === "sql";
  const tokens: Token[] = [];
  const push = (kind: TokenKind, text: string) => {
    const last = tokens[tokens.length - 1];
    if (last && last.kind === kind && kind === "plain") last.text += text;
    else tokens.push({ kind, text });
  };
  let index = 0;
  while (index < line.length) {
    const rest = line.slice(index);
    let match: RegExpExecArray | null;
    if (
      (HASH_COMMENT.has(language) && rest.startsWith("#")) ||
      (!HASH_COMMENT.has(language) && language !== "html" && language !== "css" && rest.startsWith("//")) ||
      (language === "sql" && rest.startsWith("--"))
    ) {
      push("comment", rest);
      break;
    }
    if ((match = /^\/\*.*?(?:\*\/|$)|^<!--.*?(?:-->|$)/.exec(rest))) {
      push("comment", match[0]);
    } else if ((match = /^"(?:[^"\\]|\\.)*"?|^'(?:[^'\\]|\\.)*'?|^`(?:[^`\\]|\\.)*`?/.exec(rest))) {
      const isProperty = (language === "json" || language === "yaml") && /^\s*:/.test(rest.slice(match[0].length));
      push(isProperty ? "property" : "string", match[0]);
    } else if (language === "html" && (match = /^<\/?[A-Za-z][\w:-]*|^\/?>/.exec(rest))) {
      push("tag", match[0]);
    } else if (
      language === "css" &&
      (match = /^#[0-9a-fA-F]{3,8}\b|^-?\d+(?:\.\d+)?(?:px|rem|em|%|vh|vw|s|ms)\b/.exec(rest))
    ) {
      push("value", match[0]);
    } else if ((match = /^-?\b\d+(?:\.\d+)?(?:e[+-]?\d+)?\b|^0x[0-9a-fA-F]+\b/.exec(rest))) {
      push("number", match[0]);
    } else if ((match = LITERALS.exec(rest))) {
      push("literal", match[0]);
    } else if ((match = /^[A-Za-z_$][\w$]*/.exec(rest))) {
      const word = match[0];
      const afterWord = rest.slice(word.length);
      if (keywords.has(caseless ? word.toLowerCase() : word)) push("keyword", word);
      else if ((language === "yaml" || language === "css") && /^\s*:/.test(afterWord)) push("property", word);
      else if (index > 0 && line[index - 1] === "." && language !== "text") push("property", word);
      else push("plain", word);
    } else {
      push("plain", rest[0]);
      match = { 0: rest[0] } as unknown as RegExpExecArray;
    }
    index += match[0].length;
  }
  return tokens;
}
