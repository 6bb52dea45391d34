import { describe, expect, it } from "vitest";
import type { Device } from "../../ipc/schemas";
import { sortDevices } from "../../store/deviceOrder";
import {
  canAddHost,
  deviceChoices,
  deviceFailureKey,
  extraDeviceEntry,
  ownCamerasInScene,
  ownMicrophones,
  switchFailure,
} from "./deviceEntries";

const videoCap = (width: number, height: number, numerator: number, denominator = 1) => ({
  width,
  height,
  framerate: { numerator, denominator },
  format: "I420",
  mimetype: "video/x-raw",
});
const audioCap = (rate: number, channels: number) => ({
  channels: { min: 1, max: channels },
  sampleRate: { min: 8000, max: rate },
  format: "S16LE",
  mimetype: "audio/x-raw",
});
const camera = (
  name: string,
  caps: ReturnType<typeof videoCap>[],
  { isDefault = false, dedupeId = name.toLowerCase() } = {},
): Device =>
  ({
    type: "videoSource",
    id: `/dev/${dedupeId}`,
    dedupeId,
    name,
    api: "V4L2",
    isLoopback: false,
    isDefault,
    videoCaps: caps,
  }) as Device;
const microphone = (
  name: string,
  caps: ReturnType<typeof audioCap>[],
  { isDefault = false, dedupeId = name.toLowerCase() } = {},
): Device =>
  ({
    type: "audioSource",
    id: dedupeId,
    dedupeId,
    name,
    api: "Pulse",
    isLoopback: false,
    isDefault,
    audioCaps: caps,
  }) as Device;

// The program's refusal as the invoker hands it on.
const refusal = (errorCode: string, message: string) => ({
  Generic: { [errorCode]: { errorCode, errorType: "Application", id: "Cam", message } },
});

describe("the device list's order", () => {
  it("puts default devices first, then sorts by name in the locale's order", () => {
    const list = [
      camera("Zeta", []),
      microphone("Éclair", []),
      camera("alpha", []),
      microphone("Beta", [], { isDefault: true }),
      camera("Delta", [], { isDefault: true }),
    ];
    expect(sortDevices(list, new Intl.Collator("fr").compare).map((d) => d.name)).toEqual([
      "Beta",
      "Delta",
      "alpha",
      "Éclair",
      "Zeta",
    ]);
  });

  it("orders a camera's capabilities by frame rate, then by pixel count, best first", () => {
    const [sorted] = sortDevices([
      camera("Cam", [
        videoCap(640, 480, 30),
        videoCap(1920, 1080, 30),
        videoCap(320, 240, 60),
        videoCap(1280, 720, 30000, 1001),
      ]),
    ]);
    expect("videoCaps" in sorted && sorted.videoCaps.map((c) => `${c.width}x${c.height}`)).toEqual([
      "320x240",
      "1920x1080",
      "640x480",
      "1280x720",
    ]);
  });

  it("orders a microphone's capabilities by their highest sample rate", () => {
    const [sorted] = sortDevices([microphone("Mic", [audioCap(16000, 1), audioCap(96000, 2), audioCap(48000, 8)])]);
    expect("audioCaps" in sorted && sorted.audioCaps.map((c) => c.sampleRate.max)).toEqual([96000, 48000, 16000]);
  });

  it("leaves the list it was given as it was", () => {
    const caps = [videoCap(640, 480, 30), videoCap(320, 240, 60)];
    const list = [camera("B", caps), camera("A", caps)];
    sortDevices(list);
    expect(list.map((d) => d.name)).toEqual(["B", "A"]);
    expect(caps[0].width).toBe(640);
  });
});

describe("the extra cameras and microphones menus", () => {
  it("offers each device once by its dedupe identifier, the first listed winning", () => {
    const list = sortDevices([
      camera("Cam (v4l2)", [], { dedupeId: "cam" }),
      camera("Cam", [], { dedupeId: "cam", isDefault: true }),
      microphone("Mic", []),
      camera("Other", []),
    ]);
    expect(deviceChoices(list, "videoSource").map((d) => [d.name, d.isDefault])).toEqual([
      ["Cam", true],
      ["Other", false],
    ]);
    expect(deviceChoices(list, "audioSource").map((d) => d.name)).toEqual(["Mic"]);
  });

  it.each([
    [
      "a camera asks for its first capability",
      camera("Cam", [videoCap(320, 240, 30000, 1001), videoCap(1280, 720, 15)]),
      {
        ok: true,
        command: "add_extra_camera_source",
        args: { args: { deviceName: "Cam", videoConstraints: { width: 320, height: 240, framerate: 30000 / 1001 } } },
      },
    ],
    ["a camera without capabilities sends nothing", camera("Cam", []), { ok: false, reason: "cameraCapsUnavailable" }],
    [
      "a microphone asks for at most 48 kHz and two channels",
      microphone("Mic", [audioCap(96000, 8)]),
      {
        ok: true,
        command: "add_extra_mic_source",
        args: { args: { deviceName: "Mic", audioConstraints: { sampleRate: 48000, channels: 2 } } },
      },
    ],
    [
      "a mono microphone asks for what it has",
      microphone("Mic", [audioCap(16000, 1)]),
      {
        ok: true,
        command: "add_extra_mic_source",
        args: { args: { deviceName: "Mic", audioConstraints: { sampleRate: 16000, channels: 1 } } },
      },
    ],
    [
      "a microphone without capabilities sends nothing",
      microphone("Mic", []),
      { ok: false, reason: "micCapsUnavailable" },
    ],
  ])("%s", (_name, device, entry) => expect(extraDeviceEntry(device)).toEqual(entry));

  it("knows the microphones the user's own sources already use", () => {
    const graph = {
      nodes: {},
      sources: {
        host: {
          id: "host",
          type: "devices",
          clientId: "me",
          audio: { deviceName: "Desk mic" },
          video: { deviceName: "Cam" },
        },
        extra: { id: "extra", type: "devices", clientId: "me", audio: { deviceName: "Headset" } },
        guest: { id: "guest", type: "devices", clientId: "guest", audio: { deviceName: "Guest mic" } },
        screen: { id: "screen", type: "screen", clientId: "me", audio: { deviceName: "Screen audio" } },
      },
    };
    expect([...ownMicrophones(graph, "me")].sort()).toEqual(["Desk mic", "Headset"]);
    expect(ownMicrophones(graph, null).size).toBe(0);
  });

  it("knows the cameras the user's own sources show in the scene, directly or in its layout", () => {
    const devices = (id: string, clientId: string, camera: string) => ({
      id,
      type: "devices",
      clientId,
      video: { deviceName: camera },
    });
    const node = (id: string, sourceId: string, parentSourceId: string) => ({ id, sourceId, parentSourceId });
    const graph = {
      nodes: {
        a: node("a", "host", "scene"),
        b: node("b", "layout", "scene"),
        c: node("c", "extra", "layout"),
        d: node("d", "guest", "scene"),
        e: node("e", "elsewhere", "other"),
        f: node("f", "nested", "inner"),
        g: node("g", "inner", "scene"),
      },
      sources: {
        scene: { id: "scene", type: "scene" },
        other: { id: "other", type: "scene" },
        inner: { id: "inner", type: "scene" },
        layout: { id: "layout", type: "layout" },
        host: devices("host", "me", "Cam"),
        extra: devices("extra", "me", "Side cam"),
        guest: devices("guest", "guest", "Guest cam"),
        elsewhere: devices("elsewhere", "me", "Other scene cam"),
        nested: devices("nested", "me", "Nested scene cam"),
      },
    };
    expect([...ownCamerasInScene(graph, "scene", "me")].sort()).toEqual(["Cam", "Side cam"]);
    expect(ownCamerasInScene(graph, "scene", null).size).toBe(0);
    expect(ownCamerasInScene(graph, null, "me").size).toBe(0);
  });

  it("offers the host only when some camera is listed", () => {
    expect(canAddHost([microphone("Mic", [audioCap(48000, 2)])])).toBe(false);
    expect(canAddHost([microphone("Mic", []), camera("Cam", [])])).toBe(true);
  });

  it.each([
    ["camera", refusal("NotFound", "Device not found"), "cameraNotFound"],
    [
      "camera",
      {
        Graphics: {
          inner: {
            errorCode: "Error",
            errorType: "Graphics",
            id: null,
            message: "No compatible video device caps found",
          },
        },
      },
      "cameraCapsUnavailable",
    ],
    ["mic", refusal("NotFound", "Device not found"), "micNotFound"],
    ["mic", "invalid args `args` for command `add_extra_mic_source`", "micCapsUnavailable"],
  ] as const)("a refused %s add shows %j as %s", (kind, error, key) => expect(deviceFailureKey(kind, error)).toBe(key));
});

describe("a refused device switch", () => {
  it.each([
    ["camera", refusal("NotFound", "Device not found"), { key: "cameraNotFound" }],
    ["mic", refusal("NotFound", "Device not found"), { key: "micNotFound" }],
    // Another refusal says what the program said: a missing node is not a missing camera.
    ["camera", refusal("NotFound", "No node found"), { message: "No node found" }],
    [
      "camera",
      refusal("InvalidType", "Cannot switch camera source for a node that does not belong to the current client"),
      { message: "Cannot switch camera source for a node that does not belong to the current client" },
    ],
    ["camera", "invalid args `device` for command `switch_node_camera`", { key: "failedSwitchCamera" }],
    ["mic", null, { key: "failedSwitchMic" }],
  ] as const)("of a %s answered %j shows %j", (kind, error, shown) =>
    expect(switchFailure(kind, error)).toEqual(shown),
  );
});
