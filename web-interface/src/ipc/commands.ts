// Every command the page may call, by name, with the form of its arguments
// and, where the page reads it, the form of its answer. The core's own
// commands are the dispatcher's table (a unit test holds these names to it);
// the plugin commands are those of the webview's plugins the page uses. A
// name outside these, or arguments of another form, is a type error where
// it is called; the invoker checks the arguments before it sends them and
// the answer when it comes. Members the core reads as records of its own
// (a theme, a layout, a crop) are checked here as objects only: their
// fields are the core's to refuse.
import {
  array,
  boolean,
  integer,
  nullable,
  number,
  object,
  objectValue,
  oneOf,
  optional,
  string,
  unknown,
  type Form,
  type FormType,
  type Shape,
} from "./forms";
import * as schemas from "./schemas";

export interface CommandForms<A = unknown, R = unknown> {
  args: Form<A>;
  // None: the answer is not read, and the call resolves without it.
  answer?: Form<R>;
}

const takes = <S extends Shape>(shape: S) => ({ args: object(shape) });
const answering = <S extends Shape, R>(shape: S, answer: Form<R>) => ({ args: object(shape), answer });
const none = {};
const id = { id: string };
const sourceId = { sourceId: string };
// Red, green, blue and alpha.
const colour = array(number);
const videoConstraints = object({ width: integer, height: integer, framerate: number });
const audioConstraints = object({ sampleRate: integer, channels: integer });
const camera = object({ deviceName: string, videoConstraints });
const microphone = object({ deviceName: string, audioConstraints });
const bannerType = oneOf("banner", "ticker");

export const coreCommands = {
  add_audio_source_mixer: takes({ sourceId: string, audioMixerId: string }),
  add_audio_source_monitor: takes(sourceId),
  add_banner: takes({ content: string, bannerType }),
  add_browser_source: takes({ args: object({ url: string, width: integer, height: integer }) }),
  add_extra_camera_source: takes({ args: camera }),
  add_extra_mic_source: takes({ args: microphone }),
  add_file_output: answering({ request: objectValue }, schemas.recorderOutput),
  add_file_source: takes({ filePath: string, isRemote: boolean }),
  add_graphics_node: takes({ sourceId: string, sceneId: optional(string) }),
  add_host_source: takes(none),
  add_image_source: takes({ filePath: string, teamId: string }),
  add_nested_scene_source: takes({ sceneId: string }),
  add_placeholder_source: takes({
    name: string,
    headline: optional(string),
    assigned: boolean,
    linkId: string,
    sceneId: string,
  }),
  add_rtmp_output: answering({ request: objectValue }, schemas.recorderOutput),
  add_scene: takes({ name: string, dynamic: boolean }),
  add_screen_share_source: takes({ args: object({ info: objectValue, showCursor: boolean, enableAudio: boolean }) }),
  add_shape_source: takes({
    args: object({ shapeType: string, color: colour, width: number, height: number, cornerRadius: number }),
  }),
  add_text_source: takes({ args: object({ text: string, fontSize: number, fontColor: colour }) }),
  assign_source: takes({ prevSourceId: string, nextSourceId: string, swap: boolean, sceneId: optional(string) }),
  assign_source_to_new_placeholder: takes({
    prevSourceId: string,
    name: string,
    headline: optional(string),
    linkId: string,
    sceneId: optional(string),
  }),
  bring_window_to_front: takes(none),
  create_managed_window: takes({ config: objectValue }),
  create_private_chat_message: takes({ payload: object({ displayName: string, id: string, text: string }) }),
  duplicate_source_node: answering({ nodeId: string, parentSourceId: string }, string),
  ensure_window_focus: takes(none),
  get_all_devices: answering(none, array(schemas.device)),
  get_auth_token: answering(none, schemas.authToken),
  get_client_keys: answering(none, schemas.clientKeys),
  get_monitored_audio_source_ids: answering(none, schemas.monitoredSources),
  get_recorder_state: answering(none, schemas.recorderReply),
  get_screen_capture_sources: answering(
    { filterType: optional(string), generateThumbnails: optional(boolean) },
    array(schemas.screenCaptureSource),
  ),
  get_studio_state: answering(id, schemas.studioEvent),
  get_system_fonts: answering(none, array(schemas.systemFont)),
  get_system_info: answering(none, schemas.systemInfo),
  get_theme_mode: answering(none, schemas.themeMode),
  is_app_state_ready: takes(none),
  load_audio_processes: takes(none),
  logout: takes(none),
  rebalance_banner_sort_order: answering(none, schemas.rebalancedOrders),
  rebalance_node_sort_order: answering({ parentSourceId: string }, schemas.rebalancedNodes),
  rebalance_scene_sort_order: answering(none, schemas.rebalancedOrders),
  remove_audio_source_mixer: takes({ sourceId: string, audioMixerId: string }),
  remove_audio_source_monitor: takes(sourceId),
  remove_banner: takes(id),
  remove_client: takes(id),
  remove_node: takes(id),
  remove_output: answering(id, schemas.recorderOutput),
  remove_source: takes(id),
  rename_client: takes({ clientId: string, name: string, headline: optional(string) }),
  restart_recorder: answering(none, schemas.recorderReply),
  seek_file: takes({ id: string, positionMs: integer }),
  select_scene: takes(id),
  send_remote_command: takes({ command: objectValue, toClientId: nullable(string) }),
  set_active_banner: takes({ bannerId: optional(string), bannerType, sceneId: string }),
  set_active_comment: takes({ args: optional(objectValue) }),
  set_audio_auto_gain_control: takes({ id: string, enabled: boolean }),
  set_audio_device: takes({ id: string, args: microphone }),
  set_audio_echo_cancellation: takes({ id: string, enabled: boolean }),
  set_audio_mute: takes({ id: string, mute: boolean }),
  set_audio_noise_suppression: takes({ id: string, enabled: boolean }),
  set_audio_volume: takes({ id: string, volume: number }),
  set_auth_token: takes({ token: string }),
  set_banner_sort_order: takes({ id: string, sortOrder: integer }),
  set_browser_size: takes({ id: string, width: integer, height: integer }),
  set_browser_url: takes({ id: string, url: string }),
  set_camera_resolution: takes({ sourceId: string, width: integer, height: integer }),
  set_client_avatar: takes({ clientId: string, url: optional(string) }),
  set_display_name_headlines: answering({ displayNameHeadlines: boolean }, schemas.studioSettings),
  set_display_names: answering({ displayNames: boolean }, schemas.studioSettings),
  set_file_hide_when_done: takes({ id: string, hideWhenDone: boolean }),
  set_file_looping: takes({ id: string, looping: boolean }),
  set_file_playback_state: takes({ id: string, playbackState: string }),
  set_file_restart_when_shown: takes({ id: string, restartWhenShown: boolean }),
  set_layout: takes({ layoutName: string }),
  set_layout_settings: takes({ layouts: array(objectValue) }),
  set_node_active: takes({ id: string, active: boolean }),
  set_node_alpha: takes({ id: string, alpha: number }),
  set_node_border: takes({ id: string, border: optional(objectValue) }),
  set_node_corner_radius: takes({ id: string, cornerRadius: optional(objectValue) }),
  set_node_crop: takes({ id: string, crop: objectValue }),
  set_node_effects: takes({ id: string, effects: array(objectValue) }),
  set_node_lock_aspect_ratio: takes({ id: string, lockAspectRatio: boolean }),
  set_node_name: takes({ id: string, name: string }),
  set_node_position: takes({ id: string, x: number, y: number, finished: boolean }),
  set_node_rotation: takes({ id: string, rotation: number, finished: boolean }),
  set_node_scale: takes({
    id: string,
    originX: number,
    originY: number,
    scaleX: number,
    scaleY: number,
    finished: boolean,
  }),
  set_node_sort_order: takes({ id: string, sortOrder: integer }),
  set_node_transform: takes({ id: string, x: number, y: number, scaleX: number, scaleY: number, rotation: number }),
  set_scene_sort_order: takes({ id: string, sortOrder: integer }),
  set_scene_transition: takes({ sceneTransition: objectValue }),
  set_screen_enable_audio: takes({ id: string, enableAudio: boolean }),
  set_screen_show_cursor: takes({ id: string, showCursor: boolean }),
  set_shape_color: takes({ id: string, color: colour }),
  set_shape_type: takes({ id: string, shapeType: string }),
  set_source_name: takes({ id: string, name: string }),
  set_text_font_color: takes({ id: string, fontColor: colour }),
  set_text_font_query: takes({ id: string, fontQuery: objectValue }),
  set_text_font_size: takes({ id: string, fontSize: number }),
  set_text_text: takes({ id: string, text: string }),
  set_theme: takes({ theme: objectValue }),
  set_theme_mode: takes({ themeMode: schemas.themeMode }),
  set_video_mute: takes({ id: string, mute: boolean }),
  set_virtual_background: takes({ sourceId: string, virtualBackgroundData: optional(objectValue) }),
  start_audio_process_recording: takes({ pid: integer }),
  stop_audio_process_recording: takes(none),
  switch_node_camera: takes({ nodeId: string, device: camera, allScenes: boolean }),
  switch_node_microphone: takes({ nodeId: string, device: microphone, allScenes: boolean }),
  switch_node_screen_capture: takes({ nodeId: string, captureType: string, captureId: string, name: string }),
  unassign_source: takes({ id: string, sceneId: optional(string) }),
  update_banner: takes({ id: string, content: string, bannerType }),
  update_config: answering({ request: objectValue }, schemas.recorderReply),
  update_recorder_status: answering({ request: string }, schemas.recorderReply),
} satisfies Record<string, CommandForms>;

// The window commands name the window they act on.
const window = { label: string };
export const pluginCommands = {
  "plugin:dialog|confirm": {
    args: object({ message: string, title: optional(string), kind: optional(string) }),
    answer: unknown,
  },
  "plugin:dialog|open": { args: object({ options: objectValue }), answer: unknown },
  "plugin:event|emit": takes({ event: string, payload: unknown }),
  "plugin:event|emit_to": takes({ target: unknown, event: string, payload: unknown }),
  "plugin:event|listen": takes({ event: string }),
  "plugin:event|unlisten": takes({ event: string, eventId: unknown }),
  "plugin:fs|remove": takes({ path: string }),
  "plugin:opener|reveal_item_in_dir": takes({ path: string }),
  "plugin:shell|open": takes({ path: string }),
  "plugin:sql|execute": takes({ db: string, query: string, values: array(unknown) }),
  "plugin:sql|load": takes({ db: string }),
  "plugin:sql|select": { args: object({ db: string, query: string, values: array(unknown) }), answer: unknown },
  "plugin:window|close": takes(window),
  "plugin:window|is_fullscreen": { args: object(window), answer: unknown },
  "plugin:window|is_maximized": { args: object(window), answer: unknown },
  "plugin:window|start_resize_dragging": takes({ ...window, value: string }),
} satisfies Record<string, CommandForms>;

export const commands = { ...coreCommands, ...pluginCommands };
export type CoreCommand = keyof typeof coreCommands;
export type PluginCommand = keyof typeof pluginCommands;
export type CommandName = keyof typeof commands;

export type ArgsOf<C extends CommandName> = FormType<(typeof commands)[C]["args"]>;
export type AnswerOf<C extends CommandName> = (typeof commands)[C] extends { answer: Form<infer R> } ? R : void;
