// The stage: the main canvas element, whose place in the window tells the
// graphics engine where to draw the programme beneath the page, and a frame
// over each node of the active scene to select, move, scale and rotate it.
// A gesture sends its command on every pointer move and shows the change at
// once; the studio itself changes only with the core's next studio event.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useAppSelector, useRuntime } from "../../context";
import { openModal } from "../../components/DialogFrame";
import type { Runtime } from "../../runtimeTypes";
import { parts } from "../../store";
import { selectActiveSceneDynamic, selectActiveSceneId, selectCopiedNodeId } from "../../store/studioView";
import { boxOf } from "../panels/panelGeometry";
import {
  moveGesture,
  neutralPreview,
  previewRect,
  rotateGesture,
  rotateHandles,
  sameTransform,
  scaleGesture,
  scaleHandles,
  stageScale,
  frameStyle,
  type NodeRect,
  type Point,
  type Preview,
  type RotateHandle,
  type ScaleHandle,
  type Transform,
} from "./geometry";
import { useDismiss } from "./dismiss";
import { GuestMenu } from "./GuestMenu";
import { hasGuestMenu } from "./guests";
import { selectStageEntries, type StageEntry } from "./stageNodes";
import type { ArgsOf, CommandName } from "../../ipc/commands";

export const kMainCanvasId = "main-canvas";

export function Stage() {
  const { t } = useTranslation("studio");
  const runtime = useRuntime();
  const sceneId = useAppSelector(selectActiveSceneId);
  const sceneDynamic = useAppSelector(selectActiveSceneDynamic);
  const entries = useAppSelector(selectStageEntries);
  const selectedNodeId = useAppSelector((s) => s.studio.selectedNodeId);
  const copied = useAppSelector(selectCopiedNodeId);
  const canvas = useRef<HTMLDivElement>(null);
  const width = useMainCanvasGeometry(runtime, canvas);
  const scale = stageScale(width);
  const stage = useRef<HTMLDivElement>(null);
  const [menu, setMenu] = useState<Point | null>(null);
  const [guestMenu, setGuestMenu] = useState<{ nodeId: string; at: Point } | null>(null);
  const guestEntry = guestMenu && entries.find((e) => e.nodeId === guestMenu.nodeId);
  const closeMenus = useCallback(() => (setMenu(null), setGuestMenu(null)), []);
  useDismiss(menu !== null || guestMenu !== null, closeMenus);
  const onStage = (client: Point): Point => {
    const box = stage.current?.getBoundingClientRect();
    return { x: client.x - (box?.left ?? 0), y: client.y - (box?.top ?? 0) };
  };

  const paste = async () => {
    setMenu(null);
    if (!copied || !sceneId) return;
    try {
      const nodeId = await runtime.invoker.invoke("duplicate_source_node", { nodeId: copied, parentSourceId: sceneId });
      runtime.store.dispatch(parts.studio.actions.nodeSelected(nodeId));
    } catch {
      runtime.store.dispatch(parts.toasts.actions.added({ name: "error", message: t("failedDuplicateSource") }));
    }
  };

  return (
    <div
      className="stage"
      data-testid="stage"
      ref={stage}
      onContextMenu={(event) => {
        event.preventDefault();
        setGuestMenu(null);
        setMenu(onStage({ x: event.clientX, y: event.clientY }));
      }}
    >
      <div id={kMainCanvasId} ref={canvas} className="main-canvas" />
      <div className="stage-frames">
        {entries.map((entry) => (
          <Frame
            key={entry.nodeId}
            entry={entry}
            scale={scale}
            selected={entry.nodeId === selectedNodeId}
            onGuestMenu={
              hasGuestMenu(sceneDynamic, entry.sourceType)
                ? (client) => setGuestMenu({ nodeId: entry.nodeId, at: onStage(client) })
                : null
            }
          />
        ))}
      </div>
      {guestEntry && <GuestMenu entry={guestEntry} at={guestMenu.at} onClose={() => setGuestMenu(null)} />}
      {menu && (
        <div className="stage-menu" role="menu" style={{ left: menu.x, top: menu.y }}>
          {copied && (
            <button role="menuitem" onClick={() => void paste()}>
              {t("paste")}
            </button>
          )}
          <button
            role="menuitem"
            onClick={() => {
              setMenu(null);
              void openModal(runtime, { kind: "addSource", sceneId });
            }}
          >
            {t("addSource")}
          </button>
        </div>
      )}
    </div>
  );
}

// Reports the main canvas element's box on "graphics-input" while it has a
// size, each time it or the window changes size or a scroll moves it;
// answers its width.
function useMainCanvasGeometry(runtime: Runtime, canvas: React.RefObject<HTMLDivElement | null>) {
  const [width, setWidth] = useState(0);
  useEffect(() => {
    const element = canvas.current;
    if (!element) return;
    const send = () => {
      const rect = element.getBoundingClientRect();
      setWidth(rect.width);
      const canvasBox = boxOf(rect);
      if (!canvasBox) return;
      void runtime.events.emitTo(runtime.transport.label, "graphics-input", {
        type: "elementResized",
        key: { canvasId: kMainCanvasId },
        coords: { viewport: { width: window.innerWidth, height: window.innerHeight }, canvasBox },
      });
    };
    const observer = new ResizeObserver(send);
    observer.observe(element);
    window.addEventListener("resize", send);
    // A scrolled column moves the canvas without resizing it.
    window.addEventListener("scroll", send, { capture: true, passive: true });
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", send);
      window.removeEventListener("scroll", send, { capture: true });
    };
  }, [runtime, canvas]);
  return width;
}

type Grip = { kind: "move" } | { kind: "scale"; handle: ScaleHandle } | { kind: "rotate"; handle: RotateHandle };

interface Gesture {
  grip: Grip;
  pointerId: number;
  start: Point;
  base: Transform;
  rect: NodeRect;
  lockAspectRatio: boolean;
  // The last command sent, resent with `finished` true at release.
  last: { command: CommandName; args: Record<string, unknown>; preview: Preview } | null;
}

// One command of a gesture at the pointer's travel, with what it shows; null
// when the numbers give no command.
function gestureStep(gesture: Gesture, nodeId: string, travel: Point, scale: number, shift: boolean): Gesture["last"] {
  const { grip, base, rect } = gesture;
  if (grip.kind === "move") {
    const moved = moveGesture(base, travel, scale);
    if (!moved) return null;
    return {
      command: "set_node_position",
      args: { id: nodeId, ...moved },
      preview: { ...neutralPreview, dx: moved.x - base.x, dy: moved.y - base.y },
    };
  }
  if (grip.kind === "scale") {
    const scaled = scaleGesture(rect, base, grip.handle, travel, scale, gesture.lockAspectRatio !== shift);
    if (!scaled) return null;
    const { originX, originY, scaleX, scaleY, factorX, factorY } = scaled;
    return {
      command: "set_node_scale",
      args: { id: nodeId, originX, originY, scaleX, scaleY },
      preview: { ...neutralPreview, factorX, factorY, origin: { x: originX, y: originY } },
    };
  }
  const turned = rotateGesture(rect, base, grip.handle, travel, scale);
  if (!turned) return null;
  return {
    command: "set_node_rotation",
    args: { id: nodeId, rotation: turned.rotation },
    preview: { ...neutralPreview, rotation: turned.angle },
  };
}

function Frame({
  entry,
  scale,
  selected,
  onGuestMenu,
}: {
  entry: StageEntry;
  scale: number;
  selected: boolean;
  onGuestMenu: ((client: Point) => void) | null;
}) {
  const { t } = useTranslation("studio");
  const runtime = useRuntime();
  const gesture = useRef<Gesture | null>(null);
  const nudged = useRef<{ from: Transform; to: Point } | null>(null);
  // The preview shows only while the node is as it was when the preview was made.
  const [preview, setPreview] = useState<{ shown: NodeRect; reference: Transform } | null>(null);
  const current = entry.transform;
  const previewStands = preview !== null && sameTransform(preview.reference, current);
  useEffect(() => {
    if (preview && !previewStands) setPreview(null);
  }, [preview, previewStands]);
  const rect = previewStands ? preview.shown : entry.rect;
  const style = frameStyle(rect, scale);
  if (!style) return null;

  const send = <C extends CommandName>(command: C, args: ArgsOf<C>) =>
    void runtime.invoker.invoke(command, args).catch(() => undefined);

  const begin = (grip: Grip) => (event: React.PointerEvent<HTMLElement>) => {
    if (event.button !== 0 || !event.isPrimary) return;
    event.stopPropagation();
    runtime.store.dispatch(parts.studio.actions.nodeSelected(entry.nodeId));
    (event.currentTarget.closest(".stage-frame") as HTMLElement | null)?.focus({ preventScroll: true });
    event.currentTarget.setPointerCapture(event.pointerId);
    gesture.current = {
      grip,
      pointerId: event.pointerId,
      start: { x: event.clientX, y: event.clientY },
      base: current,
      rect: entry.rect,
      lockAspectRatio: entry.lockAspectRatio,
      last: null,
    };
  };
  const move = (event: React.PointerEvent<HTMLElement>) => {
    const g = gesture.current;
    if (!g || g.pointerId !== event.pointerId) return;
    const step = gestureStep(
      g,
      entry.nodeId,
      { x: event.clientX - g.start.x, y: event.clientY - g.start.y },
      scale,
      event.shiftKey,
    );
    if (!step) return;
    g.last = step;
    setPreview({ shown: previewRect(g.rect, step.preview), reference: current });
    send(step.command, { ...step.args, finished: false });
  };
  const end = (event: React.PointerEvent<HTMLElement>) => {
    const g = gesture.current;
    if (!g || g.pointerId !== event.pointerId) return;
    gesture.current = null;
    if (g.last) send(g.last.command, { ...g.last.args, finished: true });
  };
  // A cancelled gesture puts the node back as it was when the gesture began.
  const cancel = (event: React.PointerEvent<HTMLElement>) => {
    const g = gesture.current;
    if (!g || g.pointerId !== event.pointerId) return;
    gesture.current = null;
    setPreview(null);
    send("set_node_transform", { id: entry.nodeId, ...g.base });
  };
  const pointer = { onPointerMove: move, onPointerUp: end, onPointerCancel: cancel };

  const keys = (event: React.KeyboardEvent) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === "Backspace" || event.key === "Delete") {
      event.preventDefault();
      void runtime.invoker
        .invoke("remove_node", { id: entry.nodeId })
        .catch(() =>
          runtime.store.dispatch(parts.toasts.actions.added({ name: "error", message: t("failedRemoveSource") })),
        );
      return;
    }
    const step: Record<string, Point> = {
      ArrowLeft: { x: -1, y: 0 },
      ArrowRight: { x: 1, y: 0 },
      ArrowUp: { x: 0, y: -1 },
      ArrowDown: { x: 0, y: 1 },
    };
    const by = step[event.key];
    if (!by) return;
    event.preventDefault();
    // Keys pressed before the studio event of the last one count from where that one sent the node.
    const from = nudged.current && sameTransform(nudged.current.from, current) ? nudged.current.to : current;
    const to = { x: from.x + by.x, y: from.y + by.y };
    nudged.current = { from: current, to };
    send("set_node_position", { id: entry.nodeId, ...to, finished: true });
  };

  return (
    <div
      className={`stage-frame${selected ? " selected" : ""}`}
      data-testid="stage-frame"
      data-node-id={entry.nodeId}
      role="group"
      aria-label={entry.name}
      tabIndex={0}
      style={{ width: style.width, height: style.height, transform: style.transform }}
      onKeyDown={keys}
    >
      <div className="stage-move" data-testid="stage-move" onPointerDown={begin({ kind: "move" })} {...pointer}>
        {entry.sourceType === "placeholder" && <span className="stage-placeholder">{t("guestPlaceholder")}</span>}
      </div>
      {onGuestMenu && (
        <button
          className="stage-guest-button"
          aria-label={t("guestMenu")}
          onPointerDown={(event) => event.stopPropagation()}
          onClick={(event) => onGuestMenu({ x: event.clientX, y: event.clientY })}
        >
          ⋯
        </button>
      )}
      {selected &&
        scaleHandles.map((handle) => (
          <div
            key={handle}
            className={`stage-handle stage-scale ${handle}`}
            data-handle={handle}
            aria-label={t("scaleHandle")}
            onPointerDown={begin({ kind: "scale", handle })}
            {...pointer}
          />
        ))}
      {selected &&
        rotateHandles.map((handle) => (
          <div
            key={handle}
            className={`stage-handle stage-rotate ${handle}`}
            data-handle={handle}
            aria-label={t("rotateHandle")}
            onPointerDown={begin({ kind: "rotate", handle })}
            {...pointer}
          />
        ))}
    </div>
  );
}
