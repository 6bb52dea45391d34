// Muting a camera source's audio or video from its card: the user's own
// sources, and sources their owner did not mute, toggle directly; a guest's
// source that the guest muted gets a request to unmute instead.

interface Track {
  mute?: boolean;
  mutedByClientId?: string | null;
}
export interface DevicesSource {
  id: string;
  clientId?: string;
  audio?: Track | null;
  video?: Track | null;
}

export type MuteCall =
  | { command: "set_audio_mute" | "set_video_mute"; args: { id: string; mute: boolean } }
  | {
      command: "send_remote_command";
      args: { command: { type: "unmute"; audio: boolean; video: boolean }; toClientId: string };
    };

export function muteToggle(
  source: DevicesSource,
  kind: "audio" | "video",
  ownClientId: string | null,
): MuteCall | null {
  const track = source[kind];
  if (!track) return null;
  const muted = track.mute === true;
  const owner = source.clientId;
  if (muted && owner && owner !== ownClientId && track.mutedByClientId === owner) {
    return {
      command: "send_remote_command",
      args: { command: { type: "unmute", audio: kind === "audio", video: kind === "video" }, toClientId: owner },
    };
  }
  return { command: kind === "audio" ? "set_audio_mute" : "set_video_mute", args: { id: source.id, mute: !muted } };
}

export interface UnmuteRequest {
  fromClientId: string;
  toClientId?: string | null;
  command: { type: "unmute"; audio: boolean; video: boolean };
}

// What a participant's request to unmute asks of this client: the tracks it
// names, none for a request meant for someone else (every participant hears
// of every request) or one that names no track.
export function askedTracks(request: UnmuteRequest, ownClientId: string | null) {
  if (!ownClientId || request.toClientId !== ownClientId || request.command.type !== "unmute") return null;
  const { audio, video } = request.command;
  return audio || video ? { audio, video } : null;
}

// The calls that grant it: each of the user's own camera sources unmutes
// the muted tracks the request names.
export function unmuteCalls(
  asked: { audio: boolean; video: boolean },
  sources: readonly DevicesSource[],
  ownClientId: string,
): MuteCall[] {
  const calls: MuteCall[] = [];
  for (const source of sources) {
    if (source.clientId !== ownClientId) continue;
    if (asked.audio && source.audio?.mute === true)
      calls.push({ command: "set_audio_mute", args: { id: source.id, mute: false } });
    if (asked.video && source.video?.mute === true)
      calls.push({ command: "set_video_mute", args: { id: source.id, mute: false } });
  }
  return calls;
}
