// The three diagram kinds drawn from mermaid blocks; anything else shows its source, and so does a block
// larger than a chat diagram needs: whoever wrote it, drawing it stays a few milliseconds of the page's
// only thread.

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

// What one diagram may hold; past any of these its source is shown instead.
export const DIAGRAM_LIMITS = {
  sourceCharacters: 20_000,
  nodes: 200,
  edges: 400,
  participants: 40,
  messages: 400,
  slices: 100,
  labelCharacters: 200,
};

// How much of a source is shown in its place: the page lays out each line of it, about 25 µs a line.
export const SOURCE_SHOWN = { lines: 300, characters: 20_000 };

/** The source as shown in a diagram's place: its first lines, and "…" where the rest is left out. */
export function shownSource(code: string): string {
  let end = Math.min(code.length, SOURCE_SHOWN.characters);
  let lines = 0;
  for (let at = code.indexOf("\n"); at >= 0 && at < end; at = code.indexOf("\n", at + 1)) {
    lines += 1;
    if (lines === SOURCE_SHOWN.lines) end = at;
  }
  return end < code.length ? `${code.slice(0, end)}\n…` : code;
}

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
  if (
    messages.length === 0 ||
    messages.length > DIAGRAM_LIMITS.messages ||
    participants.length > DIAGRAM_LIMITS.participants
  )
    return null;
  if ([...participants, ...messages.map((message) => message.text)].some(tooLong)) return null;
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
  if (
    slices.length === 0 ||
    slices.length > DIAGRAM_LIMITS.slices ||
    [title, ...slices.map((slice) => slice.label)].some(tooLong)
  )
    return null;
  const largest = Math.max(...slices.map((slice) => slice.value), 0);
  return {
    kind: "pie",
    title,
    slices: slices.map((slice) => ({ ...slice, share: largest > 0 ? Math.max(0, slice.value) / largest : 0 })),
  };
}

const tooLong = (text: string) => text.length > DIAGRAM_LIMITS.labelCharacters;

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
    const made: FlowNode = {
      id,
      label: label ?? known?.label ?? id,
      shape: diamond !== undefined ? "diamond" : round !== undefined ? "round" : "box",
    };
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
        edges.push({
          from: previous.id,
          to: next.id,
          dashed: arrow === "-.->",
          thick: arrow === "==>",
          label: parts[index + 1] ?? "",
        });
      }
      previous = next;
    }
    if (nodes.size > DIAGRAM_LIMITS.nodes || edges.length > DIAGRAM_LIMITS.edges) return null;
  }
  if (nodes.size === 0) return null;
  if ([...nodes.values()].some((n) => tooLong(n.label)) || edges.some((edge) => tooLong(edge.label))) return null;
  return {
    kind: "flow",
    direction: (header[1] as FlowDiagram["direction"]) ?? "TD",
    nodes: [...nodes.values()],
    edges,
  };
}

/** The diagram of a mermaid block, or null when its source should be shown instead. */
export function parseDiagram(code: string): Diagram | null {
  if (code.length > DIAGRAM_LIMITS.sourceCharacters) return null;
  const lines = meaningfulLines(code);
  if (lines.length === 0) return null;
  if (lines[0].startsWith("sequenceDiagram")) return parseSequence(lines);
  if (/^pie\b/.test(lines[0])) return parsePie(lines);
  if (/^(?:graph|flowchart)\b/.test(lines[0])) return parseFlow(lines);
  return null;
}

/**
 * Each node's rank along the flow's direction: the longest chain of edges leading to it, in time linear in
 * the nodes and edges (a topological order). A cycle is entered at its first declared node, and the edges
 * back into nodes already placed are left out.
 */
export function flowRanks(diagram: FlowDiagram): Map<string, number> {
  const index = new Map(diagram.nodes.map((node, at) => [node.id, at]));
  const count = diagram.nodes.length;
  const after: number[][] = Array.from({ length: count }, () => []);
  const waiting = new Array<number>(count).fill(0);
  for (const edge of diagram.edges) {
    const from = index.get(edge.from);
    const to = index.get(edge.to);
    if (from === undefined || to === undefined || from === to) continue;
    after[from].push(to);
    waiting[to] += 1;
  }
  const rank = new Array<number>(count).fill(0);
  const queued = new Array<boolean>(count).fill(false);
  const order: number[] = [];
  for (let at = 0; at < count; at += 1) {
    if (waiting[at] === 0) {
      queued[at] = true;
      order.push(at);
    }
  }
  let next = 0;
  let unqueued = 0;
  while (next < count) {
    if (next === order.length) {
      while (queued[unqueued]) unqueued += 1;
      queued[unqueued] = true;
      order.push(unqueued);
    }
    const from = order[next];
    next += 1;
    for (const to of after[from]) {
      if (queued[to]) continue;
      rank[to] = Math.max(rank[to], rank[from] + 1);
      waiting[to] -= 1;
      if (waiting[to] === 0) {
        queued[to] = true;
        order.push(to);
      }
    }
  }
  return new Map(diagram.nodes.map((node, at) => [node.id, rank[at]]));
}
