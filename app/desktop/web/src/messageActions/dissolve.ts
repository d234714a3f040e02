// The dissolve of a deleted message row: a seeded generator so the same row
// size always scatters the same way, the particle grid over the row's shapes,
// and the state of one particle at a time t.

export const DISSOLVE_MS = 800;
export const SWEEP_MS = 600;
export const REDUCED_MOTION_FADE_MS = 180;

export function seededRandom(width: number, height: number): () => number {
  let s = (Math.imul(width, 31) + Math.imul(height, 17)) | 0;
  return () => {
    s = Math.imul(s ^ (s >>> 15), s | 1);
    s ^= s + Math.imul(s ^ (s >>> 7), s | 61);
    return ((s ^ (s >>> 14)) >>> 0) / 4294967296;
  };
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Particle {
  x: number;
  y: number;
  size: number;
  width: number;
  height: number;
  activation: number;
  lifetime: number;
  direction: number;
  speed: number;
}

export function cellSize(shapes: readonly Rect[]): number {
  const area = shapes.reduce((sum, r) => sum + Math.max(0, r.width) * Math.max(0, r.height), 0);
  return Math.max(3, Math.ceil(Math.sqrt(area / 3200)));
}

// Shapes are in row coordinates; the grid is aligned to multiples of the cell.
export function buildParticles(rowWidth: number, rowHeight: number, shapes: readonly Rect[]): Particle[] {
  if (rowWidth <= 0 || rowHeight <= 0) return [];
  const cell = cellSize(shapes);
  const random = seededRandom(rowWidth, rowHeight);
  const taken = new Set<string>();
  const out: Particle[] = [];
  for (const shape of shapes) {
    const x0 = Math.floor(Math.max(0, shape.x) / cell) * cell;
    const y0 = Math.floor(Math.max(0, shape.y) / cell) * cell;
    const x1 = Math.min(rowWidth, shape.x + shape.width);
    const y1 = Math.min(rowHeight, shape.y + shape.height);
    for (let y = y0; y < y1; y += cell) {
      for (let x = x0; x < x1; x += cell) {
        const key = `${x}:${y}`;
        if (taken.has(key)) continue;
        taken.add(key);
        const activation = Math.min(SWEEP_MS, Math.max(0, (y / rowHeight) * SWEEP_MS + (random() - 0.5) * 120));
        out.push({
          x,
          y,
          size: cell,
          width: Math.min(cell, rowWidth - x),
          height: Math.min(cell, rowHeight - y),
          activation,
          lifetime: DISSOLVE_MS - activation,
          direction: random() * 2 * Math.PI,
          speed: 38 + random() * 50,
        });
      }
    }
  }
  return out;
}

// Where a particle is drawn at time t (ms since start), or null when not active.
export function particleAt(p: Particle, t: number): { x: number; y: number; size: number; opacity: number } | null {
  const age = t - p.activation;
  if (age <= 0 || age >= p.lifetime) return null;
  const progress = age / p.lifetime;
  const seconds = age / 1000;
  return {
    x: p.x + Math.cos(p.direction) * p.speed * seconds,
    y: p.y + Math.sin(p.direction) * p.speed * seconds - 58 * seconds * seconds,
    size: p.size * (1 - 0.58 * progress),
    opacity: Math.min(1, age / 70) * (1 - progress ** 1.7),
  };
}

// The sweeping edge: its centre moves from the row's top to its bottom in 600 ms.
export function sweepEdge(rowHeight: number, t: number): { center: number; halfHeight: number } {
  return { center: Math.min(1, Math.max(0, t / SWEEP_MS)) * rowHeight, halfHeight: Math.min(30, 0.34 * rowHeight) };
}
