// Thinking levels: their order and labels, the lists a model offers, and
// how a wanted level falls to one the model allows.

export const THINKING_LEVELS = ["off", "default", "minimal", "low", "medium", "high", "xhigh", "max"] as const;

const LABELS: Record<string, string> = {
  off: "Off",
  default: "Default",
  auto: "Default",
  thinking: "Default",
  minimal: "Minimal",
  low: "Low",
  medium: "Medium",
  high: "High",
  xhigh: "Extra High",
  extrahigh: "Extra High",
  max: "Max",
};

const squash = (name: string) => name.replace(/[\s_-]+/g, "").toLowerCase();

export function thinkingLabel(name: string): string {
  return LABELS[squash(name)] ?? name;
}

export function normalizeThinkingLevels(levels: readonly string[] | null | undefined): string[] {
  const out = (levels ?? []).map((l) => (typeof l === "string" ? l.trim() : "")).filter(Boolean);
  return out.length === 1 && out[0] === "off" ? ["default"] : out;
}

export function offeredThinkingLevels(levels: readonly string[] | null | undefined, current?: string | null): string[] {
  const list = normalizeThinkingLevels(levels);
  const out = list.length ? list : [...THINKING_LEVELS];
  const c = (current ?? "").trim();
  if (c && !["default", "auto", "thinking"].includes(c.toLowerCase()) && !out.includes(c)) out.push(c);
  return out;
}

export function clampThinkingLevel(wanted: string, levels: readonly string[]): string {
  if (levels.includes(wanted)) return wanted;
  if (wanted === "max" && levels.includes("xhigh")) return "xhigh";
  if ((wanted === "max" || wanted === "xhigh") && levels.includes("high")) return "high";
  for (const fallback of ["medium", "default", "off"]) if (levels.includes(fallback)) return fallback;
  return levels[0] ?? wanted;
}

const REASONING_MARKERS = [
  "thinking",
  "reasoning",
  "reasoner",
  "qwen3",
  "qwen-3",
  "qwq",
  "deepseek-r1",
  "deepseek-v3.1",
  "deepseek-v3-1",
  "deepseek-v31",
  "gemma-3n",
  "gemma3n",
  "gemma-4",
  "gemma4",
  "magistral",
  "phi-4-reasoning",
  "phi4-reasoning",
  "seed-oss",
  "seedoss",
  "glm-z1",
  "glmz1",
];

// Levels of a saved local model, judged from its name.
export function localModelThinkingLevels(provider: string, model: string): string[] {
  const name = model.toLowerCase().replace(/[\s_]/g, "-");
  const gptOss = name.includes("gpt-oss") || name.includes("gptoss");
  if (provider === "ollama" && gptOss) return ["low", "medium", "high"];
  if (REASONING_MARKERS.some((m) => name.includes(m)) || (provider === "lm-studio" && gptOss)) return ["default"];
  return ["off"];
}
