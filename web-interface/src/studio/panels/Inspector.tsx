// The inspector of the selected node: its source's settings, its place and
// look on the canvas, its effects and, for the user's own cameras, the
// virtual background. Every control sends one command; what it shows is the
// studio of the last "studio_event".
import { useEffect, useRef, useState } from "react";
import { useAppSelector } from "../../context";
import { parts, type RootState } from "../../store";
import { selectInspectedNodeId } from "../../store/studioView";
import { CommitField, showReason, Switch, usePanelCommands } from "../../components/controls";
import {
  alphaArgs,
  backgroundImages,
  backgroundOf,
  borderChanged,
  borderToggled,
  colorToHex,
  cornerRadiusArgs,
  corners,
  effectsEdited,
  fillModeOf,
  fillModes,
  hexToRgb,
  kDefaultSensitivity,
  kRoundCorners,
  positionArgs,
  rotationArgs,
  shownBox,
  sizeArgs,
  userCropWith,
  virtualBackgroundArgs,
  type Backdrop,
  type BackgroundChoice,
  type CropSide,
  type EffectEdit,
} from "./inspectorEdits";
import { watchElementBox } from "./panelGeometry";
import { themeOf } from "./sidePanelArgs";
import { SourceSettings } from "./SourceSettings";
import {
  nodeById,
  sourceById,
  type ActiveSourceNode,
  type GraphNode,
  type GraphSource,
  type Rect,
} from "../../model/studioModel";

type Tab = "settings" | "layout" | "effects" | "virtualBackground";

// A placeholder measures the whole canvas; other sources say their size.
export function sourceSize(source: GraphSource): { width: number; height: number } {
  if (source.type === "placeholder") return { width: 1920, height: 1080 };
  const width = typeof source.width === "number" ? source.width : (source.video?.width ?? 0);
  const height = typeof source.height === "number" ? source.height : (source.video?.height ?? 0);
  return { width, height };
}

// The node, its source and its drawn rectangle in a studio as the store
// holds it.
function inspectedIn(studio: RootState["studio"], nodeId: string) {
  const node = nodeById(studio.state?.graph, nodeId);
  const source = sourceById(studio.state?.graph, node?.sourceId);
  const rect =
    (studio.activeSourceNodes as unknown as ActiveSourceNode[]).find((a) => a.node?.id === node?.id)?.rect ?? null;
  return { node, source, rect };
}

// Position and size edits of one node go one after another, each computed
// from the studio the one before brought: two fields handed over in quick
// succession would otherwise both be computed from the same older studio,
// and the second would put back what the first changed. A studio that does
// not come (an edit that changed nothing) holds the next edit one second.
const layoutEdits = new Map<string, Promise<unknown>>();
const kStudioWait = 1000;

function useLayoutEdit(nodeId: string) {
  const { runtime } = usePanelCommands();
  return (edit: (latest: { node: GraphNode; source: GraphSource; rect: Rect | null }) => Promise<boolean>) => {
    const store = runtime.store;
    const run = (layoutEdits.get(nodeId) ?? Promise.resolve()).then(async () => {
      const { node, source, rect } = inspectedIn(store.getState().studio, nodeId);
      if (!node || !source) return false;
      const before = store.getState().studio;
      const taken = await edit({ node, source, rect });
      if (taken && store.getState().studio === before)
        await new Promise<void>((done) => {
          const timer = setTimeout(finish, kStudioWait);
          const unsubscribe = store.subscribe(() => {
            if (store.getState().studio !== before) finish();
          });
          function finish() {
            clearTimeout(timer);
            unsubscribe();
            done();
          }
        });
      return taken;
    });
    const settled = run.catch(() => false);
    layoutEdits.set(nodeId, settled);
    void settled.then(() => {
      if (layoutEdits.get(nodeId) === settled) layoutEdits.delete(nodeId);
    });
    return run;
  };
}

export function Inspector() {
  const { runtime, t } = usePanelCommands();
  const studio = useAppSelector((s) => s.studio);
  const inspected = useAppSelector(selectInspectedNodeId);
  const ownClientId = useAppSelector((s) => s.config.clientKeys?.clientId ?? null);
  const { node, source, rect } = inspectedIn(studio, inspected ?? "");
  const camera = source?.type === "devices" && Boolean(source.video);
  const ownCamera = camera && source?.clientId === ownClientId;
  const [tab, setTab] = useState<Tab>("settings");
  useEffect(() => {
    if (tab === "virtualBackground" && !ownCamera) setTab("settings");
  }, [tab, ownCamera]);
  if (!node || !source) return null;
  const tabs: Tab[] = ["settings", "layout", "effects", ...(ownCamera ? (["virtualBackground"] as const) : [])];
  return (
    <section className="panel inspector" data-testid="inspector" aria-label={t("inspector")}>
      <header className="panel-header">
        <h2>{node.name || source.name || source.id}</h2>
        <button
          aria-label={t("closeInspector")}
          onClick={() => runtime.store.dispatch(parts.studio.actions.nodeSelected(null))}
        >
          ×
        </button>
      </header>
      <InspectorPreview nodeId={node.id} />
      <div role="tablist" className="tabs">
        {tabs.map((name) => (
          <button key={name} role="tab" aria-selected={tab === name} onClick={() => setTab(name)}>
            {t(`tab_${name}`)}
          </button>
        ))}
      </div>
      <div role="tabpanel" className="tab-panel">
        {tab === "settings" && <SourceSettings node={node} source={source} />}
        {tab === "layout" && <LayoutTab node={node} source={source} rect={rect} />}
        {tab === "effects" && <EffectsTab node={node} />}
        {tab === "virtualBackground" && ownCamera && <VirtualBackgroundTab source={source} />}
      </div>
    </section>
  );
}

// The preview box: the graphics engine draws the node where it lies.
function InspectorPreview({ nodeId }: { nodeId: string }) {
  const { runtime } = usePanelCommands();
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const element = box.current;
    if (!element) return;
    const emit = (payload: object) =>
      void runtime.events.emitTo(runtime.transport.label, "graphics-input", {
        type: "inspectorPreviewUpdated",
        nodeId,
        ...payload,
      });
    const stop = watchElementBox(element, (coords) => emit({ coords }));
    return () => {
      stop();
      emit({});
    };
  }, [runtime, nodeId]);
  return <div ref={box} className="inspector-preview" data-testid="inspector-preview" />;
}

function LayoutTab({ node, source, rect }: { node: GraphNode; source: GraphSource; rect: Rect | null }) {
  const { send, sendChecked, t } = usePanelCommands();
  const layoutEdit = useLayoutEdit(node.id);
  const settings = useAppSelector((s) => s.studio.state?.settings);
  const [autolayout, setAutolayout] = useState(false);
  const graphics = node.graphics;
  if (!graphics) return <p className="muted">{t("noLayout")}</p>;
  const shown = shownBox(rect, graphics);
  const lock = graphics.lockAspectRatio === true;
  const mode = fillModeOf(graphics.crop);
  const theme = themeOf(settings?.theme);
  const radius = graphics.cornerRadius;
  const border = graphics.border;
  const setCrop = (crop: object) => send("set_node_crop", { id: node.id, crop });
  return (
    <div className="layout-tab">
      <Switch label={t("autolayout")} checked={autolayout} onChange={setAutolayout} />
      {!autolayout && (
        <fieldset className="position">
          <CommitField
            label="X"
            name="x"
            type="number"
            value={shown.x}
            onCommit={(v) => layoutEdit((l) => sendChecked("set_node_position", positionArgs(l.node, l.rect, "x", v)))}
          />
          <CommitField
            label="Y"
            name="y"
            type="number"
            value={shown.y}
            onCommit={(v) => layoutEdit((l) => sendChecked("set_node_position", positionArgs(l.node, l.rect, "y", v)))}
          />
          <CommitField
            label={t("width")}
            name="width"
            type="number"
            min={0}
            value={shown.width}
            onCommit={(v) =>
              layoutEdit((l) =>
                sendChecked(
                  "set_node_scale",
                  sizeArgs(l.node, l.rect, sourceSize(l.source), "width", v, l.node.graphics?.lockAspectRatio === true),
                ),
              )
            }
          />
          <CommitField
            label={t("height")}
            name="height"
            type="number"
            min={0}
            value={shown.height}
            onCommit={(v) =>
              layoutEdit((l) =>
                sendChecked(
                  "set_node_scale",
                  sizeArgs(
                    l.node,
                    l.rect,
                    sourceSize(l.source),
                    "height",
                    v,
                    l.node.graphics?.lockAspectRatio === true,
                  ),
                ),
              )
            }
          />
        </fieldset>
      )}
      <Switch
        label={t("lockAspectRatio")}
        checked={lock}
        onChange={(on) => send("set_node_lock_aspect_ratio", { id: node.id, lockAspectRatio: on })}
      />
      <CommitField
        label={t("rotation")}
        name="rotation"
        type="number"
        value={Math.round(graphics.rotation * 100) / 100}
        onCommit={(v) => sendChecked("set_node_rotation", rotationArgs(node.id, v))}
      />
      <label>
        {t("fillMode")}
        <select
          value={mode === "userCrop" ? "" : mode}
          onChange={(e) => setCrop(fillModes.find(([name]) => name === e.target.value)?.[1] ?? { type: "stretch" })}
        >
          {mode === "userCrop" && <option value="">{t("fill_userCrop")}</option>}
          {fillModes.map(([name]) => (
            <option key={name} value={name}>
              {t(`fill_${name}`)}
            </option>
          ))}
        </select>
      </label>
      {mode === "userCrop" && (
        <fieldset className="user-crop">
          {(["left", "right", "top", "bottom"] as CropSide[]).map((side) => (
            <CommitField
              key={side}
              label={t(`crop_${side}`)}
              type="number"
              step={0.1}
              min={0}
              max={1}
              value={Number(graphics.crop?.[side] ?? 0)}
              onCommit={(v) =>
                sendChecked(
                  "set_node_crop",
                  mapChecked(userCropWith(graphics.crop, side, v), (crop) => ({ id: node.id, crop })),
                )
              }
            />
          ))}
        </fieldset>
      )}
      <h3>{t("appearance")}</h3>
      <CommitField
        label={t("opacity")}
        name="opacity"
        type="number"
        min={0}
        max={100}
        value={Math.round((graphics.alpha ?? 1) * 100)}
        onCommit={(v) => sendChecked("set_node_alpha", alphaArgs(node.id, v))}
      />
      <CommitField
        label={t("cornerRadius")}
        name="cornerRadius"
        type="number"
        min={0}
        value={radius?.topLeft ?? 0}
        onCommit={(v) => sendChecked("set_node_corner_radius", cornerRadiusArgs(node.id, radius, v))}
      />
      <details>
        <summary>{t("eachCorner")}</summary>
        {corners.map((corner) => (
          <CommitField
            key={corner}
            label={t(`corner_${corner}`)}
            type="number"
            min={0}
            value={radius?.[corner] ?? 0}
            onCommit={(v) => sendChecked("set_node_corner_radius", cornerRadiusArgs(node.id, radius, v, corner))}
          />
        ))}
      </details>
      <button
        onClick={() =>
          sendChecked("set_node_corner_radius", cornerRadiusArgs(node.id, radius, String(theme.cornerRadius)))
        }
      >
        {t("useTheme")}
      </button>
      <button
        onClick={() => sendChecked("set_node_corner_radius", cornerRadiusArgs(node.id, radius, String(kRoundCorners)))}
      >
        {t("roundCorners")}
      </button>
      {border && (
        <fieldset className="border">
          <Switch
            label={t("showBorders")}
            checked={border.width > 0}
            onChange={(on) => send("set_node_border", { id: node.id, border: borderToggled(on, theme.border) })}
          />
          {border.width > 0 && (
            <>
              <label>
                {t("borderColor")}
                <input
                  type="color"
                  value={colorToHex(border.color)}
                  onChange={(e) => {
                    const color = hexToRgb(e.target.value);
                    if (color)
                      void sendChecked(
                        "set_node_border",
                        mapChecked(borderChanged(border, { color }), (b) => ({ id: node.id, border: b })),
                      );
                  }}
                />
              </label>
              <CommitField
                label={t("borderWidth")}
                type="number"
                min={0}
                value={border.width}
                onCommit={(v) =>
                  sendChecked(
                    "set_node_border",
                    mapChecked(borderChanged(border, { width: v }), (b) => ({ id: node.id, border: b })),
                  )
                }
              />
            </>
          )}
        </fieldset>
      )}
    </div>
  );
}

function mapChecked<T, U>(
  checked: { ok: true; value: T } | { ok: false; reason: string; values?: Record<string, number> },
  map: (value: T) => U,
) {
  return checked.ok ? { ok: true as const, value: map(checked.value) } : checked;
}

function EffectsTab({ node }: { node: GraphNode }) {
  const { sendChecked, t } = usePanelCommands();
  const effects = node.graphics?.effects ?? [];
  const edit = (change: EffectEdit) =>
    sendChecked(
      "set_node_effects",
      mapChecked(effectsEdited(effects, change), (list) => ({ id: node.id, effects: list })),
    );
  return (
    <div className="effects-tab">
      <ul>
        {effects.map((effect, index) => (
          <li key={index} data-testid="effect">
            <span>{t("blur")}</span>
            <Switch
              label={t("shown")}
              checked={effect.active !== false}
              onChange={(active) => edit({ kind: "show", index, active })}
            />
            <CommitField
              label={t("radius")}
              type="number"
              min={0}
              value={effect.radius}
              onCommit={(typed) => edit({ kind: "radius", index, typed })}
            />
            <button aria-label={t("deleteEffect")} onClick={() => edit({ kind: "delete", index })}>
              ×
            </button>
          </li>
        ))}
      </ul>
      <button disabled={!node.graphics} onClick={() => edit({ kind: "add" })}>
        {t("addEffect")}
      </button>
    </div>
  );
}

function VirtualBackgroundTab({ source }: { source: GraphSource }) {
  const { send, t } = usePanelCommands();
  const current = backgroundOf(source);
  const [sensitivity, setSensitivity] = useState(current?.type === "Image" ? current.sensitivity : kDefaultSensitivity);
  const stored = current?.type === "Image" ? current.sensitivity : null;
  useEffect(() => {
    if (stored !== null) setSensitivity(stored);
  }, [stored]);
  // A picture that cannot be read, or a camera without a segmentation network, is the core's to
  // explain ("Failed to read image file: …", "Failed to create BackgroundEffnetV1 model: …").
  const choose = (choice: BackgroundChoice) =>
    send("set_virtual_background", virtualBackgroundArgs(source.id, choice), showReason);
  const backdrop: Backdrop = current?.type === "Image" ? current.backdrop : null;
  const image = (path: string) => choose({ type: "Image", path, backdrop, sensitivity });
  return (
    <div className="virtual-background-tab">
      <Switch
        label={t("virtualBackground")}
        checked={current !== null}
        onChange={(on) => choose(on ? { type: "Blur" } : null)}
      />
      <button
        aria-pressed={current?.type === "Blur"}
        disabled={backdrop !== null}
        onClick={() => choose({ type: "Blur" })}
      >
        {t("blur")}
      </button>
      <button
        aria-pressed={current?.type === "Image" && current.path === backgroundImages.image1}
        onClick={() => image(backgroundImages.image1)}
      >
        {t("image1")}
      </button>
      <button
        aria-pressed={current?.type === "Image" && current.path === backgroundImages.image2}
        onClick={() => image(backgroundImages.image2)}
      >
        {t("image2")}
      </button>
      <label>
        {t("backdrop")}
        <select
          value={backdrop ?? ""}
          disabled={current?.type !== "Image"}
          onChange={(e) =>
            current?.type === "Image" && choose({ ...current, backdrop: (e.target.value || null) as Backdrop })
          }
        >
          <option value="">{t("noBackdrop")}</option>
          <option value="GreenScreen">{t("greenScreen")}</option>
          <option value="BlueScreen">{t("blueScreen")}</option>
        </select>
      </label>
      {backdrop && current?.type === "Image" && (
        <label>
          {t("sensitivity")}
          <input
            type="range"
            min={0}
            max={100}
            step={1}
            value={sensitivity}
            onChange={(e) => setSensitivity(Number(e.target.value))}
            onPointerUp={() => choose({ ...current, sensitivity })}
            onKeyUp={() => choose({ ...current, sensitivity })}
          />
        </label>
      )}
    </div>
  );
}
