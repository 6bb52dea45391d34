// The forms of the core's answers and events that the interface reads.
import {
  array,
  boolean,
  integer,
  nullable,
  number,
  object,
  oneOf,
  optional,
  record,
  string,
  tagged,
  tuple,
  unknown,
  type FormType,
} from "./forms";

export const systemInfo = object({
  targetOs: oneOf("Windows", "MacOS", "Unsupported"),
  timezoneOffsetSecs: integer,
  locale: string,
});
export type SystemInfo = FormType<typeof systemInfo>;
export const systemInfoFallback: SystemInfo = { targetOs: "Unsupported", timezoneOffsetSecs: 0, locale: "en-US" };

export const systemFont = object({
  id: string,
  localizedNames: array(tuple(string, string)),
  styles: array(string),
  weights: array(string),
  stretches: array(string),
});
export type SystemFont = FormType<typeof systemFont>;

export const themeMode = oneOf("light", "dark", "system");
export type ThemeMode = FormType<typeof themeMode>;

export const clientKeys = object({
  clientId: string,
  clientSessionId: string,
  clientIdPrivateKey: string,
  clientSessionIdSalt: string,
});
export type ClientKeys = FormType<typeof clientKeys>;

export const recorderOutput = object({
  id: string,
  output: tagged("type", {
    file: object({ type: string, path: string, filename: string, durationMs: optional(number) }),
    rtmp: object({ type: string, url: string }),
    debug: object({ type: string }),
  }),
  state: oneOf("Inactive", "Active", "Ended"),
});
export type RecorderOutput = FormType<typeof recorderOutput>;
export const recorderReply = object({
  currentState: object({
    audioSettings: object({ channels: integer, sampleRate: integer, bitrate: integer }),
    videoSettings: object({ width: integer, height: integer, framerate: number, bitrate: integer }),
    outputs: array(recorderOutput),
    status: oneOf("live", "stopped", "ended"),
  }),
  completedOutputs: array(recorderOutput),
});
export type RecorderReply = FormType<typeof recorderReply>;

const point = object({ x: number, y: number });
export const activeSourceNode = object({
  node: object({ id: string }),
  source: object({ id: string, type: string }),
  rect: optional(
    object({
      topLeft: point,
      topRight: point,
      bottomLeft: point,
      bottomRight: point,
      width: number,
      height: number,
      rotation: number,
    }),
  ),
});
export const studioSettings = object({
  activeBannerId: optional(string),
  activeCommentId: optional(string),
  activeSceneId: string,
  activeTickerId: optional(string),
  displayNames: boolean,
  displayNameHeadlines: boolean,
  theme: unknown,
  layouts: array(unknown),
  sceneTransition: unknown,
});
export const studioEvent = object({
  type: oneOf("studioState"),
  studio: object({
    banners: unknown,
    clients: unknown,
    graph: object({ nodes: unknown, sources: unknown }),
    settings: studioSettings,
  }),
  activeSourceNodes: array(activeSourceNode),
});
export type StudioEvent = FormType<typeof studioEvent>;

const videoCaps = array(
  object({
    width: integer,
    height: integer,
    framerate: object({ numerator: integer, denominator: integer }),
    format: nullable(string),
    mimetype: string,
  }),
);
const audioCaps = array(
  object({
    channels: object({ min: integer, max: integer }),
    sampleRate: object({ min: integer, max: integer }),
    format: string,
    mimetype: string,
  }),
);
const deviceBase = {
  type: string,
  id: string,
  dedupeId: string,
  name: string,
  api: string,
  isLoopback: boolean,
  isDefault: boolean,
};
const videoDevice = object({ ...deviceBase, videoCaps });
const audioDevice = object({ ...deviceBase, audioCaps });
export const device = tagged("type", {
  videoSource: videoDevice,
  displaySource: videoDevice,
  videoSink: videoDevice,
  audioSource: audioDevice,
  audioSink: audioDevice,
});
export type Device = FormType<typeof device>;

export const screenCaptureSource = tagged("type", {
  window: object({
    type: string,
    id: string,
    name: string,
    windowInfo: optional(object({ pid: integer, executablePath: string, title: string })),
    thumbnail: optional(string),
    isActive: boolean,
  }),
  display: object({
    type: string,
    id: string,
    name: string,
    displayInfo: optional(device),
    thumbnail: optional(string),
    isActive: boolean,
  }),
  // An application: its windows together, identified by its process.
  app: object({ type: string, id: string, name: string, thumbnail: optional(string), isActive: boolean }),
});
export type ScreenCaptureSource = FormType<typeof screenCaptureSource>;

// Events.
export const deviceManagerEvent = tagged("type", {
  deviceAdded: object({ type: string, deviceAdded: device }),
  deviceRemoved: object({
    type: string,
    deviceRemoved: object({ device, sourceIds: array(string), error: optional(oneOf("deviceRemovedError")) }),
  }),
  deviceUpdated: object({ type: string, deviceUpdated: tuple(device, device) }),
});
export const cpuUsage = object({ total: number });
export const frameInfo = object({ fps: number });
export const networkStrength = object({
  quality: oneOf("excellent", "good", "poor", "disconnected"),
  rtt: optional(number),
});
// The link to the shared studio: "Connecting" while it is down and being brought back.
export const multiplayerStatus = object({ status: oneOf("Connected", "Connecting", "Disconnected") });
export const privateChatMessage = object({
  clientId: string,
  createdAt: number,
  displayName: string,
  id: string,
  text: string,
});
export const remoteCommand = object({
  fromClientId: string,
  toClientId: optional(string),
  command: object({ type: oneOf("unmute"), audio: boolean, video: boolean }),
});
// Why a camera's virtual background does not show, when no command that
// chose it is there to answer: `error` as a refused command's answer.
export const virtualBackgroundError = object({ sourceId: string, error: unknown });
// A media link to the other participants that was given up: this client's
// own tracks ("webrtc_publisher") or those of `participantId` it was to
// receive ("webrtc_subscriber"), and why.
export const mediaLinkError = object({
  peer: string,
  participantId: string,
  tracks: array(object({ id: string, kind: string, streamId: string })),
  error: unknown,
});
export const pageLoad = object({ sourceId: string, url: string, error: nullable(string) });
export const controllerRecorderStatus = object({ status: oneOf("live", "ended"), timestamp: number });
export const audioLevel = object({ rms: array(number), peak: array(number), decay: array(number) });
export const filePosition = object({ positionMs: number });
export const crossWindowAction = object({ type: string, payload: unknown, exclude: string });
export const modalEvent = object({ type: oneOf("show", "close", "closeAll"), props: optional(record(unknown)) });
export type ModalEvent = FormType<typeof modalEvent>;
export const monitoredSources = array(string);
// A rebalanced list: each item's new sort order by id (scenes, banners),
// or the parent's nodes in their new order (none when it has no children).
export const rebalancedOrders = record(object({ id: string, sortOrder: integer }));
export const rebalancedNodes = nullable(array(object({ node: object({ id: string, sortOrder: integer }) })));
export const authToken = nullable(string);
