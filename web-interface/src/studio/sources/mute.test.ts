import { describe, expect, it } from "vitest";
import { askedTracks, muteToggle, unmuteCalls, type DevicesSource, type UnmuteRequest } from "./mute";

const camera = (
  clientId: string,
  audio: DevicesSource["audio"],
  video: DevicesSource["video"] = { mute: false },
): DevicesSource => ({ id: "cam", clientId, audio, video });

describe("muting a camera source from its card", () => {
  it.each([
    [
      "my own source mutes",
      camera("me", { mute: false }),
      "audio",
      { command: "set_audio_mute", args: { id: "cam", mute: true } },
    ],
    [
      "my own source that I muted unmutes",
      camera("me", { mute: true, mutedByClientId: "me" }),
      "audio",
      { command: "set_audio_mute", args: { id: "cam", mute: false } },
    ],
    [
      "a guest's source mutes directly",
      camera("guest", { mute: false }),
      "audio",
      { command: "set_audio_mute", args: { id: "cam", mute: true } },
    ],
    [
      "a guest's source muted by someone else unmutes directly",
      camera("guest", { mute: true, mutedByClientId: "me" }),
      "audio",
      { command: "set_audio_mute", args: { id: "cam", mute: false } },
    ],
    [
      "a guest's source the guest muted gets an unmute request",
      camera("guest", { mute: true, mutedByClientId: "guest" }),
      "audio",
      {
        command: "send_remote_command",
        args: { command: { type: "unmute", audio: true, video: false }, toClientId: "guest" },
      },
    ],
    [
      "the same for the guest's camera",
      camera("guest", { mute: false }, { mute: true, mutedByClientId: "guest" }),
      "video",
      {
        command: "send_remote_command",
        args: { command: { type: "unmute", audio: false, video: true }, toClientId: "guest" },
      },
    ],
    [
      "my camera turns off",
      camera("me", null),
      "video",
      { command: "set_video_mute", args: { id: "cam", mute: true } },
    ],
    ["no microphone, nothing to mute", camera("me", null), "audio", null],
  ] as const)("%s", (_case, source, kind, expected) => expect(muteToggle(source, kind, "me")).toEqual(expected));
});

describe("a participant's request to unmute", () => {
  const request = (toClientId: string | null, audio: boolean, video: boolean): UnmuteRequest => ({
    fromClientId: "host",
    toClientId,
    command: { type: "unmute", audio, video },
  });
  it.each([
    ["meant for me", request("me", true, false), { audio: true, video: false }],
    ["for both tracks", request("me", true, true), { audio: true, video: true }],
    ["meant for someone else", request("other", true, true), null],
    ["meant for no one", request(null, true, true), null],
    ["naming no track", request("me", false, false), null],
  ])("%s", (_case, asked, tracks) => expect(askedTracks(asked, "me")).toEqual(tracks));

  it("unmutes only the named tracks of my own sources that are muted", () => {
    const sources: DevicesSource[] = [
      { id: "mine", clientId: "me", audio: { mute: true }, video: { mute: true } },
      { id: "mineOn", clientId: "me", audio: { mute: false }, video: { mute: false } },
      { id: "micOnly", clientId: "me", audio: { mute: true } },
      { id: "theirs", clientId: "other", audio: { mute: true }, video: { mute: true } },
    ];
    expect(unmuteCalls({ audio: true, video: false }, sources, "me")).toEqual([
      { command: "set_audio_mute", args: { id: "mine", mute: false } },
      { command: "set_audio_mute", args: { id: "micOnly", mute: false } },
    ]);
    expect(unmuteCalls({ audio: false, video: true }, sources, "me")).toEqual([
      { command: "set_video_mute", args: { id: "mine", mute: false } },
    ]);
  });
});
