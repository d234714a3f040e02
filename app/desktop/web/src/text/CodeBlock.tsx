// A code block with highlighted lines, its language and a copy button; mermaid blocks draw as diagrams.
import { useEffect, useRef, useState } from "react";
import { codeLanguage, highlightLine } from "./codeLanguage";
import { Diagram } from "./Diagram";

export function CodeBlock({ language, code }: { language: string; code: string }) {
  const resolved = codeLanguage(language, code);
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  if (resolved === "mermaid") return <Diagram code={code} />;
  const copy = () => {
    void navigator.clipboard?.writeText(code).then(
      () => {
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), 1200);
      },
      () => undefined,
    );
  };
  return (
    <figure className="tamsu-code-block">
      <figcaption>
        <span aria-label={`Code block language: ${resolved}`}>{resolved}</span>
        <button type="button" onClick={copy}>
          {copied ? "Copied" : "Copy code"}
        </button>
      </figcaption>
      <pre>
        <code data-language={resolved}>
          {code.split("\n").map((line, index) => (
            <span key={index} className="tamsu-code-line">
              {highlightLine(line, resolved).map((token, tokenIndex) =>
                token.kind === "plain" ? (
                  token.text
                ) : (
                  <span key={tokenIndex} className={`tamsu-token-${token.kind}`}>
                    {token.text}
                  </span>
                ),
              )}
              {"\n"}
            </span>
          ))}
        </code>
      </pre>
    </figure>
  );
}
