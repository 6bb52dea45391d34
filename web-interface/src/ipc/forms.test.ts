import { describe, expect, it } from "vitest";
import { faultLines } from "./forms";
import * as forms from "./schemas";

const device = {
  type: "videoSource",
  id: "cam",
  dedupeId: "d",
  name: "Cam",
  api: "v4l2",
  isLoopback: false,
  isDefault: true,
  videoCaps: [
    { width: 1280, height: 720, framerate: { numerator: 30, denominator: 1 }, format: null, mimetype: "video/x-raw" },
  ],
};
const studioEvent = {
  type: "studioState",
  studio: {
    banners: {},
    clients: {},
    graph: { nodes: {}, sources: {} },
    settings: {
      activeSceneId: "s",
      displayNames: true,
      displayNameHeadlines: false,
      theme: {},
      layouts: [],
      sceneTransition: { type: "cut" },
    },
  },
  activeSourceNodes: [],
};

describe("answer and event forms", () => {
  it.each([
    [
      "system information",
      forms.systemInfo,
      { targetOs: "Unsupported", timezoneOffsetSecs: 3600, locale: "fr-CA" },
      [],
    ],
    [
      "system information with a float offset",
      forms.systemInfo,
      { targetOs: "MacOS", timezoneOffsetSecs: 1.5, locale: "en" },
      ["/timezoneOffsetSecs: expected integer, found number"],
    ],
    [
      "system information of an unknown system",
      forms.systemInfo,
      { targetOs: "Linux", timezoneOffsetSecs: 0, locale: "en" },
      ['/targetOs: expected one of "Windows", "MacOS", "Unsupported", found "Linux"'],
    ],
    ["a theme mode", forms.themeMode, "system", []],
    ["a theme mode of another kind", forms.themeMode, 1, ['/: expected one of "light", "dark", "system", found 1']],
    [
      "client keys lacking one",
      forms.clientKeys,
      { clientId: "a", clientSessionId: "b", clientIdPrivateKey: "c" },
      ['/: missing property "clientSessionIdSalt"'],
    ],
    ["a device", forms.device, device, []],
    ["a device of an unknown kind", forms.device, { ...device, type: "printer" }, ["/type: unknown type printer"]],
    [
      "a device with a bad cap",
      forms.device,
      { ...device, videoCaps: [{ ...device.videoCaps[0], framerate: { numerator: "30", denominator: 1 } }] },
      ["/videoCaps/0/framerate/numerator: expected integer, found string"],
    ],
    ["a studio event", forms.studioEvent, studioEvent, []],
    [
      "a studio event of another type",
      forms.studioEvent,
      { ...studioEvent, type: "studioDiff" },
      ['/type: expected one of "studioState", found "studioDiff"'],
    ],
    [
      "a non-finite CPU load",
      forms.cpuUsage,
      { total: Infinity },
      ["/total: expected number, found non-finite number"],
    ],
    ["a network strength without its optional round trip", forms.networkStrength, { quality: "good" }, []],
    [
      "a removed device with its error",
      forms.deviceManagerEvent,
      { type: "deviceRemoved", deviceRemoved: { device, sourceIds: ["a"], error: "deviceRemovedError" } },
      [],
    ],
    [
      "an updated device pair of one",
      forms.deviceManagerEvent,
      { type: "deviceUpdated", deviceUpdated: [device] },
      ["/deviceUpdated: expected 2 items, found 1"],
    ],
    ["a modal event", forms.modalEvent, { type: "show", props: { kind: "settings" } }, []],
    [
      "a recorder output of an unknown kind",
      forms.recorderOutput,
      { id: "o", output: { type: "srt" }, state: "Active" },
      ["/output/type: unknown type srt"],
    ],
    ["an answer that is not an object", forms.clientKeys, null, ["/: expected object, found null"]],
  ])("%s", (_name, form, value, expected) => {
    expect(faultLines(form.check(value))).toEqual(expected);
  });
});
