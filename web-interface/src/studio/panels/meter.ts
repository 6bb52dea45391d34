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

export interface MeterBar {
  x: number;
  width: number;
  // Rows from the top, in whole pixels: where the bar starts and where the
  // one-pixel decay line lies.
  top: number;
  decayTop: number;
  color: string;
}

// What a meter shows for its eased levels, in whole pixels: two frames that
// give the same bars give the same picture, and a meter draws only when
// they differ (each change of the page costs a composition of the window).
export function meterBars(shown: { peak: readonly number[]; decay: readonly number[] }): MeterBar[] {
  const width = barWidth(Math.max(1, shown.peak.length));
  const row = (level: number) => kMeterHeight - Math.round(clamp01(level) * kMeterHeight);
  return shown.peak.map((peak, channel) => ({
    x: channel * (width + kMeterGap),
    width,
    top: row(peak),
    decayTop: row(shown.decay[channel] ?? 0),
    color: meterColor(peak),
  }));
}

const samePlaces = (a: readonly MeterBar[], b: readonly MeterBar[]) =>
  a.length === b.length &&
  a.every(
    (bar, i) => bar.x === b[i].x && bar.width === b[i].width && bar.top === b[i].top && bar.decayTop === b[i].decayTop,
  );

export const sameBars = (a: readonly MeterBar[], b: readonly MeterBar[]) =>
  samePlaces(a, b) && a.every((bar, i) => bar.color === b[i].color);

// True once easing further towards the reading would move no bar by a
// pixel: the meter then shows the reading itself and asks for no frame
// until the next one.
export const settled = (
  shown: { peak: readonly number[]; decay: readonly number[] },
  reading: { peak: readonly number[]; decay: readonly number[] },
) => samePlaces(meterBars(shown), meterBars(reading));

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
