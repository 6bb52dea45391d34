// The mixer's level meters. Readings are
// 0..1 per channel (0 for -60 dB or quieter, 1 for full scale).

export const kMeterHeight = 120;
export const kMeterGap = 2;
// Each animation frame moves the shown level this far towards the reading.
export const kMeterEase = 0.15;

export const barWidth = (channels: number) => (channels <= 1 ? 16 : 7);
export const meterWidth = (channels: number) =>
  Math.max(1, channels) * barWidth(channels) + (Math.max(1, channels) - 1) * kMeterGap;

export const meterColors = { red: "rgb(255, 59, 48)", orange: "rgb(255, 149, 0)", green: "rgb(87, 209, 117)" } as const;

export function meterColor(level: number): string {
  if (level >= 0.75) return meterColors.red;
  if (level >= 0.6) return meterColors.orange;
  return meterColors.green;
}

const clamp01 = (value: number) => (Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0);

// The shown values one frame later; a channel that appears starts at 0.
export function eased(shown: number[], reading: number[]): number[] {
  return reading.map((target, channel) => {
    const from = shown[channel] ?? 0;
    return from + (clamp01(target) - from) * kMeterEase;
  });
}

// A source card's activity indicator: three bars over the mean rms of the
// last three readings (each the mean of its channels), the middle one
// standing higher at rest.
export const kActivityBases = [0.2, 0.6, 0.2] as const;
export const kActivityReadings = 3;

// The readings kept: the newest three, the new one last.
export const keptReadings = (kept: readonly number[], rms: readonly number[]) => {
  const mean = rms.length === 0 ? 0 : rms.reduce((sum, value) => sum + clamp01(value), 0) / rms.length;
  return [...kept, mean].slice(-kActivityReadings);
};

// The bars' heights as fractions of the indicator's height.
export function activityBars(kept: readonly number[]): number[] {
  const value = kept.length === 0 ? 0 : kept.reduce((sum, v) => sum + v, 0) / kept.length;
  return kActivityBases.map((base) => base + Math.max(value, 0) * (1 - base));
}
