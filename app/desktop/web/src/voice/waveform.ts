// Waveform bars and time texts of voice messages.

const FLOOR = 0.08;
const clampBar = (v: number) => Math.min(1, Math.max(FLOOR, v));
const round4 = (v: number) => Math.round(v * 10000) / 10000;

/** n bars from the samples (0 to 1): the slice maxima, a repeated single sample, or interpolation between neighbours. */
export function waveformBars(samples: readonly number[], n: number): number[] {
  const count = samples.length;
  if (count === 0) return Array(n).fill(FLOOR);
  if (count === 1) return Array(n).fill(clampBar(samples[0]));
  if (count >= n) {
    return Array.from({ length: n }, (_, r) => {
      const start = Math.floor((r * count) / n);
      const end = Math.max(start + 1, Math.floor(((r + 1) * count) / n));
      let max = 0;
      for (let i = start; i < end && i < count; i += 1) max = Math.max(max, samples[i]);
      return Math.max(FLOOR, max);
    });
  }
  return Array.from({ length: n }, (_, r) => {
    const at = (r * (count - 1)) / (n - 1);
    const lo = Math.floor(at);
    const hi = Math.min(count - 1, lo + 1);
    const value = samples[lo] + (samples[hi] - samples[lo]) * (at - lo);
    return round4(clampBar(value));
  });
}

/** A bar's height in percent: the value × 100, between 16 and 100. */
export const barHeight = (value: number) => Math.min(100, Math.max(16, value * 100));

export function timeText(ms: number): string {
  const seconds = Math.max(0, Math.round(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

export const PLAYER_BARS = 36;
export const REVIEW_BARS = 40;
export const RECORDING_BARS = 24;
export const MIN_AUDIO_BYTES = 1024;
