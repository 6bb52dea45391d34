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
