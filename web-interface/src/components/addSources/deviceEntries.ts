// The add-source menu's camera and microphone entries: the choices each
// menu offers, the arguments each entry sends, and the notice each failure
// shows.
import { appErrorOf } from "../../ipc/appError";
import type { Device } from "../../ipc/schemas";
import { framerateOf } from "../../store/deviceOrder";
import { childNodes, nodesOf, sourcesOf, type Graph } from "../../model/studioModel";

type VideoDevice = Extract<Device, { videoCaps: unknown }>;
type AudioDevice = Extract<Device, { audioCaps: unknown }>;

// The cameras or microphones of a sorted list, once per `dedupeId` (the
// first listed wins, so a default device keeps its mark).
export function deviceChoices(list: readonly Device[], type: "videoSource" | "audioSource"): Device[] {
  const seen = new Set<string>();
  return list.filter((d) => d.type === type && !seen.has(d.dedupeId) && (seen.add(d.dedupeId), true));
}

export interface VideoConstraints {
  width: number;
  height: number;
  framerate: number;
}
export interface AudioConstraints {
  sampleRate: number;
  channels: number;
}

// A camera asks for its first capability; null when it reports none.
export function videoConstraintsOf(device: Device): VideoConstraints | null {
  const cap = "videoCaps" in device ? (device as VideoDevice).videoCaps[0] : undefined;
  return cap ? { width: cap.width, height: cap.height, framerate: framerateOf(cap) } : null;
}

// A microphone asks for at most 2 channels and 48,000 Hz of its first capability.
export function audioConstraintsOf(device: Device): AudioConstraints | null {
  const cap = "audioCaps" in device ? (device as AudioDevice).audioCaps[0] : undefined;
  return cap ? { sampleRate: Math.min(cap.sampleRate.max, 48_000), channels: Math.min(cap.channels.max, 2) } : null;
}

export type DeviceEntry =
  | {
      ok: true;
      command: "add_extra_camera_source";
      args: { args: { deviceName: string; videoConstraints: VideoConstraints } };
    }
  | {
      ok: true;
      command: "add_extra_mic_source";
      args: { args: { deviceName: string; audioConstraints: AudioConstraints } };
    }
  | { ok: false; reason: "cameraCapsUnavailable" | "micCapsUnavailable" };

// What choosing a device of the "Extra Cameras" or "Extra Mics" menu sends.
export function extraDeviceEntry(device: Device): DeviceEntry {
  if (device.type === "videoSource") {
    const videoConstraints = videoConstraintsOf(device);
    if (!videoConstraints) return { ok: false, reason: "cameraCapsUnavailable" };
    return {
      ok: true,
      command: "add_extra_camera_source",
      args: { args: { deviceName: device.name, videoConstraints } },
    };
  }
  const audioConstraints = audioConstraintsOf(device);
  if (!audioConstraints) return { ok: false, reason: "micCapsUnavailable" };
  return { ok: true, command: "add_extra_mic_source", args: { args: { deviceName: device.name, audioConstraints } } };
}

// The microphones the user's own sources already use, by device name.
export function ownMicrophones(graph: Graph | undefined | null, ownClientId: string | null): Set<string> {
  const names = new Set<string>();
  if (!ownClientId) return names;
  for (const source of sourcesOf(graph)) {
    const name = source.audio?.deviceName;
    if (source.type === "devices" && source.clientId === ownClientId && typeof name === "string") names.add(name);
  }
  return names;
}

// The cameras the user's own sources show in the scene, directly or in one
// of its layouts (where an added camera goes), by device name.
export function ownCamerasInScene(
  graph: Graph | undefined | null,
  sceneId: string | null | undefined,
  ownClientId: string | null,
): Set<string> {
  const names = new Set<string>();
  if (!ownClientId || !sceneId) return names;
  const sources = new Map(sourcesOf(graph).map((source) => [source.id, source]));
  const places = new Set([sceneId]);
  for (const node of childNodes(graph, sceneId))
    if (node.sourceId && sources.get(node.sourceId)?.type === "layout") places.add(node.sourceId);
  for (const node of nodesOf(graph)) {
    const source = node.sourceId ? sources.get(node.sourceId) : undefined;
    const name = source?.video?.deviceName;
    if (!node.parentSourceId || !places.has(node.parentSourceId)) continue;
    if (source?.type === "devices" && source.clientId === ownClientId && typeof name === "string") names.add(name);
  }
  return names;
}

// The host's camera and microphone come from the system's default devices:
// without any camera the core refuses it.
export const canAddHost = (list: readonly Device[]) => list.some((d) => d.type === "videoSource");

// The notice of a failed add: the core's error code says which.
export function deviceFailureKey(kind: "camera" | "mic", error: unknown) {
  const code = appErrorOf(error)?.errorCode;
  if (kind === "camera") return code === "NotFound" ? "cameraNotFound" : "cameraCapsUnavailable";
  return code === "NotFound" ? "micNotFound" : "micCapsUnavailable";
}

// What a failed camera or microphone switch says: a device the program could
// not find by its own words in the interface's language, any other refusal as
// the program worded it, and a generic notice when it gave no reason.
export function switchFailure(kind: "camera" | "mic", error: unknown): { key: string } | { message: string } {
  const refusal = appErrorOf(error);
  if (refusal?.errorCode === "NotFound" && refusal.message === "Device not found")
    return { key: kind === "camera" ? "cameraNotFound" : "micNotFound" };
  if (refusal?.message) return { message: refusal.message };
  return { key: kind === "camera" ? "failedSwitchCamera" : "failedSwitchMic" };
}
