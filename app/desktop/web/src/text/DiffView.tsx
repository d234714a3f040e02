// Tool output that reads as a patch, with old and new line numbers.
import { parseDiff } from "./diff";

export function DiffView({ text }: { text: string }) {
  return (
    <table className="tamsu-diff">
      <tbody>
        {parseDiff(text).map((line, index) => (
          <tr key={index} className={`tamsu-diff-${line.kind}`}>
            <td className="tamsu-diff-old">{line.oldLine ?? ""}</td>
            <td className="tamsu-diff-new">{line.newLine ?? ""}</td>
            <td className="tamsu-diff-text">
              <code>{line.kind === "add" ? `+${line.text}` : line.kind === "del" ? `-${line.text}` : line.text}</code>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
