// Draws the diagrams of mermaid blocks as SVG, or shows their source when nothing could be read.
import { useMemo } from "react";
import {
  flowRanks,
  parseDiagram,
  SEQUENCE_MESSAGE_GAP,
  SEQUENCE_SPACING,
  shownSource,
  type FlowDiagram,
} from "./diagram";

function SourcePreview({ code }: { code: string }) {
  return (
    <figure className="tamsu-diagram tamsu-diagram-source" aria-label="Mermaid diagram">
      <figcaption>Source preview</figcaption>
      <pre>
        <code>{shownSource(code)}</code>
      </pre>
    </figure>
  );
}

function flowPositions(diagram: FlowDiagram): Map<string, { x: number; y: number }> {
  // Nodes in the order of their first edge, one rank per step along the direction.
  const rank = flowRanks(diagram);
  const columns = new Map<number, number>();
  const out = new Map<string, { x: number; y: number }>();
  const horizontal = diagram.direction === "LR" || diagram.direction === "RL";
  const maxRank = Math.max(0, ...rank.values());
  for (const node of diagram.nodes) {
    let r = rank.get(node.id) ?? 0;
    if (diagram.direction === "RL" || diagram.direction === "BT") r = maxRank - r;
    const slot = columns.get(r) ?? 0;
    columns.set(r, slot + 1);
    out.set(node.id, horizontal ? { x: 20 + r * 170, y: 20 + slot * 70 } : { x: 20 + slot * 170, y: 20 + r * 80 });
  }
  return out;
}

export function Diagram({ code }: { code: string }) {
  const diagram = useMemo(() => parseDiagram(code), [code]);
  if (!diagram) return <SourcePreview code={code} />;
  if (diagram.kind === "pie") {
    return (
      <figure className="tamsu-diagram" aria-label="Mermaid diagram">
        {diagram.title && <figcaption>{diagram.title}</figcaption>}
        <svg width={360} height={diagram.slices.length * 28 + 8} role="img">
          {diagram.slices.map((slice, index) => (
            <g key={index} transform={`translate(0, ${index * 28 + 4})`}>
              <text x={0} y={16} fontSize={12}>
                {slice.label}
              </text>
              <rect x={120} y={4} height={16} width={Math.max(1, slice.share * 200)} className="tamsu-diagram-bar" />
              <text x={126 + slice.share * 200} y={16} fontSize={12}>
                {slice.value}
              </text>
            </g>
          ))}
        </svg>
      </figure>
    );
  }
  if (diagram.kind === "sequence") {
    const x = (name: string) => 75 + diagram.participants.indexOf(name) * SEQUENCE_SPACING;
    return (
      <figure className="tamsu-diagram" aria-label="Mermaid diagram">
        <svg width={diagram.width} height={diagram.height} role="img">
          {diagram.participants.map((name) => (
            <g key={name}>
              <rect x={x(name) - 60} y={8} width={120} height={32} rx={6} className="tamsu-diagram-node" />
              <text x={x(name)} y={29} textAnchor="middle" fontSize={12}>
                {name}
              </text>
              <line x1={x(name)} y1={40} x2={x(name)} y2={diagram.height - 8} className="tamsu-diagram-life" />
            </g>
          ))}
          {diagram.messages.map((message, index) => {
            const y = 72 + index * SEQUENCE_MESSAGE_GAP;
            return (
              <g key={index}>
                <line
                  x1={x(message.from)}
                  y1={y}
                  x2={x(message.to)}
                  y2={y}
                  strokeDasharray={message.dashed ? "4 3" : undefined}
                  className="tamsu-diagram-edge"
                />
                <text x={(x(message.from) + x(message.to)) / 2} y={y - 6} textAnchor="middle" fontSize={11}>
                  {message.text}
                </text>
              </g>
            );
          })}
        </svg>
      </figure>
    );
  }
  const positions = flowPositions(diagram);
  const width = Math.max(360, ...[...positions.values()].map((p) => p.x + 160));
  const height = Math.max(220, ...[...positions.values()].map((p) => p.y + 60));
  return (
    <figure className="tamsu-diagram" aria-label="Mermaid diagram">
      <svg width={width} height={height} role="img">
        {diagram.edges.map((edge, index) => {
          const a = positions.get(edge.from)!;
          const b = positions.get(edge.to)!;
          return (
            <line
              key={index}
              x1={a.x + 65}
              y1={a.y + 20}
              x2={b.x + 65}
              y2={b.y + 20}
              strokeWidth={edge.thick ? 3 : 1.5}
              strokeDasharray={edge.dashed ? "4 3" : undefined}
              className="tamsu-diagram-edge"
            />
          );
        })}
        {diagram.nodes.map((node) => {
          const p = positions.get(node.id)!;
          return (
            <g key={node.id}>
              {node.shape === "diamond" ? (
                <polygon
                  points={`${p.x + 65},${p.y} ${p.x + 130},${p.y + 20} ${p.x + 65},${p.y + 40} ${p.x},${p.y + 20}`}
                  className="tamsu-diagram-node"
                />
              ) : (
                <rect
                  x={p.x}
                  y={p.y}
                  width={130}
                  height={40}
                  rx={node.shape === "round" ? 20 : 4}
                  className="tamsu-diagram-node"
                />
              )}
              <text x={p.x + 65} y={p.y + 24} textAnchor="middle" fontSize={12}>
                {node.label}
              </text>
            </g>
          );
        })}
      </svg>
    </figure>
  );
}
