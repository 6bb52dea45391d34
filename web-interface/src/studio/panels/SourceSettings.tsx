// The inspector's settings tab: the node's name and the settings of its
// source's kind (camera and microphone, file playback, web page, text,
// shape, screen capture).
import { useEffect, useMemo, useState } from "react";
import { useAppSelector } from "../../context";
import { openModal } from "../../components/DialogFrame";
import * as forms from "../../ipc/schemas";
import { CommitField, Switch, usePanelCommands, useSystemFonts } from "../../components/controls";
import { browserSizeArgs, browserUrlArgs, colorToHex, fontSizes, hexToRgba, resolutionsOf } from "./inspectorEdits";
import { captureChoiceId, fontShownName, nameArgs } from "./sidePanelArgs";
import type { GraphNode, GraphSource } from "../../model/studioModel";
import { checkText } from "../../components/values";

const kMaxTextLength = 5_000;

// A colour's alpha is kept when only its hue is chosen.
const alphaOf = (color: unknown) => (Array.isArray(color) && typeof color[3] === "number" ? color[3] : 1);

export function SourceSettings({ node, source }: { node: GraphNode; source: GraphSource }) {
  const { sendChecked, t } = usePanelCommands();
  return (
    <div className="settings-tab">
      {source.type !== "scene" && (
        <CommitField
          label={t("name")}
          name="nodeName"
          maxLength={100}
          value={node.name || source.name || ""}
          onCommit={(v) => sendChecked("set_node_name", nameArgs(node.id, v), t("failedRename"))}
        />
      )}
      {source.type === "devices" && <DeviceSettings node={node} source={source} />}
      {source.type === "file" && <FileSettings source={source} />}
      {source.type === "browser" && <BrowserSettings source={source} />}
      {source.type === "text" && <TextSettings source={source} />}
      {source.type === "shape" && <ShapeSettings source={source} />}
      {source.type === "screen" && <ScreenSettings node={node} source={source} />}
    </div>
  );
}

function DeviceSettings({ node, source }: { node: GraphNode; source: GraphSource }) {
  const { runtime, send, t } = usePanelCommands();
  const devices = useAppSelector((s) => s.devices.list);
  const video = source.video;
  const audio = source.audio;
  const camera = video ? devices.find((d) => d.type === "videoSource" && d.name === video.deviceName) : undefined;
  const resolutions = camera && "videoCaps" in camera ? resolutionsOf(camera.videoCaps) : [];
  const current = video ? `${video.width}x${video.height}` : "";
  return (
    <>
      {video && (
        <fieldset>
          <legend>{t("camera")}</legend>
          <p>{video.deviceName}</p>
          <label>
            {t("resolution")}
            <select
              value={current}
              disabled={resolutions.length === 0}
              onChange={(e) => {
                const chosen = resolutions.find((r) => `${r.width}x${r.height}` === e.target.value);
                if (chosen)
                  void send("set_camera_resolution", {
                    sourceId: source.id,
                    width: chosen.width,
                    height: chosen.height,
                  });
              }}
            >
              {!resolutions.some((r) => `${r.width}x${r.height}` === current) && (
                <option value={current}>{current.replace("x", " × ")}</option>
              )}
              {resolutions.map((r) => (
                <option key={`${r.width}x${r.height}`} value={`${r.width}x${r.height}`}>
                  {r.width} × {r.height}
                </option>
              ))}
            </select>
          </label>
          <button onClick={() => openModal(runtime, { kind: "switchDevice", nodeId: node.id, deviceType: "camera" })}>
            {t("switchCamera")}
          </button>
          <button onClick={() => send("set_video_mute", { id: source.id, mute: !video.mute })}>
            {t(video.mute ? "turnCameraOn" : "turnCameraOff")}
          </button>
        </fieldset>
      )}
      {audio && (
        <fieldset>
          <legend>{t("microphone")}</legend>
          <p>{audio.deviceName}</p>
          <button onClick={() => openModal(runtime, { kind: "switchDevice", nodeId: node.id, deviceType: "mic" })}>
            {t("switchMicrophone")}
          </button>
          <button onClick={() => send("set_audio_mute", { id: source.id, mute: !audio.mute })}>
            {t(audio.mute ? "unmute" : "mute")}
          </button>
          <Switch
            label={t("echoCancellation")}
            checked={audio.echoCancellation === true}
            onChange={(enabled) =>
              send("set_audio_echo_cancellation", { id: source.id, enabled }, t("failedEchoCancellation"))
            }
          />
          <Switch
            label={t("noiseSuppression")}
            checked={audio.noiseSuppression === true}
            onChange={(enabled) =>
              send("set_audio_noise_suppression", { id: source.id, enabled }, t("failedNoiseSuppression"))
            }
          />
          <Switch
            label={t("autoGainControl")}
            checked={audio.autoGainControl === true}
            onChange={(enabled) =>
              send("set_audio_auto_gain_control", { id: source.id, enabled }, t("failedAutoGainControl"))
            }
          />
        </fieldset>
      )}
    </>
  );
}

function FileSettings({ source }: { source: GraphSource }) {
  const { runtime, send, t } = usePanelCommands();
  const duration = typeof source.durationMs === "number" && source.durationMs > 0 ? source.durationMs : 0;
  const [position, setPosition] = useState(0);
  useEffect(() => {
    const removal = runtime.events.listen(`file-source-position-update::${source.id}`, forms.filePosition, (p) =>
      setPosition(p.positionMs),
    );
    return () => void removal.then((remove) => remove());
  }, [runtime, source.id]);
  const playback = (state: "playing" | "paused" | "stopped") =>
    send("set_file_playback_state", { id: source.id, playbackState: state });
  return (
    <fieldset>
      <legend>{t("playback")}</legend>
      <button aria-pressed={source.playbackState === "playing"} onClick={() => playback("playing")}>
        {t("play")}
      </button>
      <button aria-pressed={source.playbackState === "paused"} onClick={() => playback("paused")}>
        {t("pause")}
      </button>
      <button aria-pressed={source.playbackState === "stopped"} onClick={() => playback("stopped")}>
        {t("stop")}
      </button>
      {duration > 0 && (
        <input
          type="range"
          aria-label={t("seek")}
          min={0}
          max={duration}
          step={100}
          value={Math.min(duration, position)}
          onChange={(e) => setPosition(Number(e.target.value))}
          onPointerUp={() =>
            send("seek_file", { id: source.id, positionMs: Math.round(Math.min(duration, Math.max(0, position))) })
          }
        />
      )}
      <Switch
        label={t("loop")}
        checked={source.looping === true}
        onChange={(looping) => send("set_file_looping", { id: source.id, looping }, t("failedLoop"))}
      />
      <Switch
        label={t("restartWhenShown")}
        checked={source.restartWhenShown === true}
        onChange={(restartWhenShown) =>
          send("set_file_restart_when_shown", { id: source.id, restartWhenShown }, t("failedRestartWhenShown"))
        }
      />
      <Switch
        label={t("hideWhenDone")}
        checked={source.hideWhenDone === true}
        onChange={(hideWhenDone) =>
          send("set_file_hide_when_done", { id: source.id, hideWhenDone }, t("failedHideWhenDone"))
        }
      />
    </fieldset>
  );
}

function BrowserSettings({ source }: { source: GraphSource }) {
  const { sendChecked, t } = usePanelCommands();
  const width = source.video?.width ?? 1920;
  const height = source.video?.height ?? 1080;
  return (
    <fieldset>
      <legend>{t("webPage")}</legend>
      <CommitField
        label={t("url")}
        name="url"
        maxLength={2048}
        value={typeof source.url === "string" ? source.url : ""}
        onCommit={(v) => sendChecked("set_browser_url", browserUrlArgs(source.id, v))}
      />
      <CommitField
        label={t("browserWidth")}
        name="browserWidth"
        type="number"
        value={width}
        onCommit={(v) => sendChecked("set_browser_size", browserSizeArgs(source.id, v, String(height)))}
      />
      <CommitField
        label={t("browserHeight")}
        name="browserHeight"
        type="number"
        value={height}
        onCommit={(v) => sendChecked("set_browser_size", browserSizeArgs(source.id, String(width), v))}
      />
    </fieldset>
  );
}

function TextSettings({ source }: { source: GraphSource }) {
  const { send, sendChecked, t, runtime } = usePanelCommands();
  const fonts = useSystemFonts();
  const language = runtime.i18n.language;
  const query = (source.fontQuery ?? {}) as { familyName?: string };
  const fontSize = typeof source.fontSize === "number" ? source.fontSize : 100;
  const sizes = useMemo(
    () => (fontSizes.includes(fontSize as never) ? [...fontSizes] : [...fontSizes, fontSize].sort((a, b) => a - b)),
    [fontSize],
  );
  const chooseFont = (id: string) => {
    const font = fonts.find((f) => f.id === id);
    if (!font) return;
    const pick = (list: string[]) => (list.includes("normal") ? "normal" : (list[0] ?? "normal"));
    void send(
      "set_text_font_query",
      {
        id: source.id,
        fontQuery: {
          familyName: font.id,
          weight: pick(font.weights),
          style: pick(font.styles),
          stretch: pick(font.stretches),
        },
      },
      t("failedSwitchFont"),
    );
  };
  return (
    <fieldset>
      <legend>{t("text")}</legend>
      <CommitField
        label={t("text")}
        name="text"
        maxLength={kMaxTextLength}
        value={typeof source.text === "string" ? source.text : ""}
        onCommit={(v) =>
          sendChecked(
            "set_text_text",
            mapText(v, (text) => ({ id: source.id, text })),
          )
        }
      />
      <label>
        {t("font")}
        <select value={query.familyName ?? ""} onChange={(e) => chooseFont(e.target.value)}>
          {!fonts.some((f) => f.id === query.familyName) && (
            <option value={query.familyName ?? ""}>{query.familyName ?? ""}</option>
          )}
          {fonts.map((font) => (
            <option key={font.id} value={font.id}>
              {fontShownName(font, language)}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t("fontSize")}
        <select
          value={fontSize}
          onChange={(e) => send("set_text_font_size", { id: source.id, fontSize: Number(e.target.value) })}
        >
          {sizes.map((size) => (
            <option key={size} value={size}>
              {size}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t("color")}
        <input
          type="color"
          value={colorToHex(source.fontColor)}
          onChange={(e) => {
            const color = hexToRgba(e.target.value, alphaOf(source.fontColor));
            if (color) void send("set_text_font_color", { id: source.id, fontColor: color });
          }}
        />
      </label>
    </fieldset>
  );
}

// A text source keeps its text as typed (spaces included), within its length.
function mapText<U>(typed: string, map: (text: string) => U) {
  const checked = checkText(typed, { maxLength: kMaxTextLength });
  return checked.ok ? { ok: true as const, value: map(typed) } : checked;
}

function ShapeSettings({ source }: { source: GraphSource }) {
  const { send, t } = usePanelCommands();
  return (
    <fieldset>
      <legend>{t("shape")}</legend>
      <label>
        {t("shapeType")}
        <select
          value={source.shapeType === "circle" ? "circle" : "rectangle"}
          onChange={(e) => send("set_shape_type", { id: source.id, shapeType: e.target.value })}
        >
          <option value="rectangle">{t("rectangle")}</option>
          <option value="circle">{t("circle")}</option>
        </select>
      </label>
      <label>
        {t("color")}
        <input
          type="color"
          value={colorToHex(source.color)}
          onChange={(e) => {
            const color = hexToRgba(e.target.value, alphaOf(source.color));
            if (color) void send("set_shape_color", { id: source.id, color });
          }}
        />
      </label>
    </fieldset>
  );
}

type CaptureSource = { type: string; id: string; name: string };

function ScreenSettings({ node, source }: { node: GraphNode; source: GraphSource }) {
  const { runtime, send, notify, t } = usePanelCommands();
  const [choices, setChoices] = useState<CaptureSource[]>([]);
  useEffect(() => {
    let live = true;
    const list = (filterType: string) =>
      runtime.invoker.invoke("get_screen_capture_sources", { filterType, generateThumbnails: false }, { fallback: [] });
    void Promise.all([list("display"), list("window")]).then(
      ([displays, windows]) => live && setChoices([...displays, ...windows]),
    );
    return () => void (live = false);
  }, [runtime]);
  const current = `${String(source.captureType ?? "")}-${String(source.captureId ?? "")}`;
  const choose = async (value: string) => {
    const chosen = choices.find((c) => captureChoiceId(c) === value);
    if (!chosen) return notify(t("invalidScreenCapture"));
    const oldName = source.name;
    const switched = await send(
      "switch_node_screen_capture",
      { nodeId: node.id, captureType: chosen.type, captureId: chosen.id, name: chosen.name },
      t("failedSwitchScreen"),
    );
    if (!switched || !oldName || node.name !== oldName) return;
    try {
      await runtime.invoker.invoke("set_node_name", { id: node.id, name: chosen.name });
    } catch (error) {
      console.warn("Failed to update node name after screen capture switch", error);
    }
  };
  return (
    <fieldset>
      <legend>{t("screen")}</legend>
      <label>
        {t("capture")}
        <select value={current} onChange={(e) => void choose(e.target.value)}>
          {!choices.some((c) => captureChoiceId(c) === current) && (
            <option value={current}>{source.name ?? current}</option>
          )}
          {choices.map((c) => (
            <option key={captureChoiceId(c)} value={captureChoiceId(c)}>
              {c.name}
            </option>
          ))}
        </select>
      </label>
      <Switch
        label={t("showCursor")}
        checked={source.showCursor === true}
        onChange={(showCursor) => send("set_screen_show_cursor", { id: source.id, showCursor })}
      />
      <Switch
        label={t("enableAudio")}
        checked={Boolean(source.audio)}
        onChange={(enableAudio) => send("set_screen_enable_audio", { id: source.id, enableAudio })}
      />
    </fieldset>
  );
}
