// The three diagram kinds drawn from mermaid blocks; anything else shows its source.

export interface SequenceDiagram {
  kind: "sequence";
  participants: string[];
  messages: Array<{ from: string; to: string; text: string; dashed: boolean }>;
  width: number;
  height: number;
}

export interface PieDiagram {
  kind: "pie";
  title: string;
  slices: Array<{ label: string; value: number; share: number }>;
}

export interface FlowNode {
  id: string;
  label: string;
  shape: "box" | "round" | "diamond";
}

export interface FlowDiagram {
  kind: "flow";
  direction: "LR" | "RL" | "TD" | "TB" | "BT";
  nodes: FlowNode[];
  edges: Array<{ from: string; to: string; dashed: boolean; thick: boolean; label: string }>;
}

export type Diagram = SequenceDiagram | PieDiagram | FlowDiagram;

export const SEQUENCE_SPACING = 150;
export const SEQUENCE_MESSAGE_GAP = 56;

function meaningfulLines(code: string): string[] {
  return code
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line && !line.startsWith("%%"));
}

function parseSequence(lines: string[]): SequenceDiagram | null {
  const participants: string[] = [];
  const add = (name: string) => {
    if (!participants.includes(name)) participants.push(name);
  };
  const messages: SequenceDiagram["messages"] = [];
  for (const line of lines.slice(1)) {
    const declared = /^(?:participant|actor)\s+(\S+)(?:\s+as\s+.*)?$/.exec(line);
    if (declared) {
      add(declared[1]);
      continue;
    }
    const arrow = /^([^-\s>:]+)\s*(-{1,2}>>?|-{1,2}[x)])\s*([^:]+?)\s*:\s*(.*)$/.exec(line);
    if (!arrow) continue;
    add(arrow[1]);
    add(arrow[3]);
    messages.push({ from: arrow[1], to: arrow[3], text: arrow[4], dashed: arrow[2].startsWith("--") });
  }
  if (messages.length === 0) return null;
  return {
    kind: "sequence",
    participants,
    messages,
    width: Math.max(360, participants.length * SEQUENCE_SPACING),
    height: Math.max(220, 96 + messages.length * SEQUENCE_MESSAGE_GAP),
  };
}

function parsePie(lines: string[]): PieDiagram | null {
  const title = /^pie(?:\s+title\s+(.*))?$/.exec(lines[0])?.[1] ?? "";
  const slices: Array<{ label: string; value: number }> = [];
  for (const line of lines.slice(1)) {
    const match = /^"?([^":]+)"?\s*:\s*(-?\d+(?:\.\d+)?)$/.exec(line);
    if (match) slices.push({ label: match[1].trim(), value: Number(match[2]) });
  }
  if (slices.length === 0) return null;
  const largest = Math.max(...slices.map((slice) => slice.value), 0);
  return {
    kind: "pie",
    title,
    slices: slices.map((slice) => ({ ...slice, share: largest > 0 ? Math.max(0, slice.value) / largest : 0 })),
  };
}

const NODE = /^([A-Za-z0-9_]+)(?:\[([^\]]*)\]|\(([^)]*)\)|\{([^}]*)\})?$/;
const EDGE = /\s*(-\.->|==>|-->|---)\s*(?:\|([^|]*)\|\s*)?/;

function parseFlow(lines: string[]): FlowDiagram | null {
  const header = /^(?:graph|flowchart)(?:\s+(LR|RL|TD|TB|BT))?\s*$/.exec(lines[0]);
  if (!header) return null;
  const nodes = new Map<string, FlowNode>();
  const node = (text: string): FlowNode | null => {
    const match = NODE.exec(text.trim());
    if (!match) return null;
    const [, id, box, round, diamond] = match;
    const label = box ?? round ?? diamond;
    const known = nodes.get(id);
    if (known && label === undefined) return known;
    const made: FlowNode = { id, label: label ?? known?.label ?? id, shape: diamond !== undefined ? "diamond" : round !== undefined ? "round" : "box" };
    nodes.set(id, made);
    return made;
  };
  const edges: FlowDiagram["edges"] = [];
  for (const line of lines.slice(1)) {
    const parts = line.replace(/;$/, "").split(EDGE);
    // split with two groups yields: node, arrow, label, node, arrow, label, node …
    let previous = node(parts[0]);
    for (let index = 1; index + 2 < parts.length; index += 3) {
      const next = node(parts[index + 2]);
      const arrow = parts[index];
      if (previous && next) {
        edges.push({ from: previous.id, to: next.id, dashed: arrow === "-.->", thick: arrow === "==>", label: parts[index + 1] ?? "" });
      }
      previous = next;
    }
  }
  if (nodes.size === 0) return null;
  return { kind: "flow", direction: (header[1] as FlowDiagram["direction"]) ?? "TD", nodes: [...nodes.values()], edges };
}

/** The diagram of a mermaid block, or null when its source should be shown instead. */
export function parseDiagram(code: string): Diagram | null {
  const lines = meaningfulLines(code);
  if (lines.length === 0) return null;
  if (lines[0].startsWith("sequenceDiagram")) return parseSequence(lines);
  if (/^pie\b/.test(lines[0])) return parsePie(lines);
  if (/^(?:graph|flowchart)\b/.test(lines[0])) return parseFlow(lines);
  return null;
}
