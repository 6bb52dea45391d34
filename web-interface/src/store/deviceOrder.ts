// The order in which the interface keeps the device list.
import type { Device } from "../ipc/schemas";

type VideoDevice = Extract<Device, { videoCaps: unknown }>;
type AudioDevice = Extract<Device, { audioCaps: unknown }>;
type VideoCap = VideoDevice["videoCaps"][number];
type AudioCap = AudioDevice["audioCaps"][number];

export const framerateOf = (cap: VideoCap) => cap.framerate.numerator / Math.max(1, cap.framerate.denominator);
const byVideoCap = (a: VideoCap, b: VideoCap) =>
  framerateOf(b) - framerateOf(a) || b.width * b.height - a.width * a.height;
const byAudioCap = (a: AudioCap, b: AudioCap) => b.sampleRate.max - a.sampleRate.max;

// Default devices first, then by name in the locale's order; each device's
// capabilities best first (video: frame rate, then pixel count; audio: the
// highest sample rate), so that a device's first capability is its best.
export function sortDevices(
  list: readonly Device[],
  compareNames: (a: string, b: string) => number = new Intl.Collator().compare,
): Device[] {
  const withSortedCaps = list.map((device): Device =>
    "videoCaps" in device
      ? { ...device, videoCaps: [...device.videoCaps].sort(byVideoCap) }
      : { ...device, audioCaps: [...device.audioCaps].sort(byAudioCap) },
  );
  return withSortedCaps.sort((a, b) => Number(b.isDefault) - Number(a.isDefault) || compareNames(a.name, b.name));
}
