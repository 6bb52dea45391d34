// The sources panel: the active scene's nodes as cards, highest sort order
// first; a click selects a node, a drag moves it to another place (the
// shared reordering rule), and each card's menu shows, hides, duplicates,
// copies, pastes, renames and removes.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useAppSelector, useRuntime } from "../../context";
import { openModal } from "../../components/DialogFrame";
import * as forms from "../../ipc/schemas";
import { parts } from "../../store";
import { type SceneNode } from "../../store/sceneNodes";
import { selectActiveSceneId, selectActiveSceneNodes, selectCopiedNodeId } from "../../store/studioView";
import { ascendingPlace, nodeList, reorder } from "../reorder";
import { activityBars, keptReadings } from "../panels/meter";
import { useDismiss } from "../stage/dismiss";
import { isDrag, type Point } from "../stage/geometry";
import { muteToggle, type DevicesSource } from "./mute";
import { usePreviewGeometry } from "./previews";
import type { ArgsOf, CommandName } from "../../ipc/commands";
import { colorToHex } from "../panels/inspectorEdits";

// The place among the shown cards where a dragged card lands: after every
// other card whose middle lies above the pointer.
export const droppedPlace = (pointerY: number, middles: readonly number[], from: number) =>
  middles.filter((middle, i) => i !== from && middle < pointerY).length;

// A page source whose address did not load says why on its card, until a
// navigation of it loads.
function PageLoadError({ sourceId }: { sourceId: string }) {
  const { t } = useTranslation("studio");
  const error = useAppSelector((s) => s.pageLoads.bySource[sourceId]?.error ?? null);
  if (error === null) return null;
  return (
    <span className="source-error" role="alert" title={error} data-testid="page-load-error">
      {t("pageDidNotLoad", { error })}
    </span>
  );
}

// The graphics engine draws previews of pictures only (images, pages,
// screens, cameras and files); a text or a shape card shows its source itself.
function PagePreview({ source }: { source: Record<string, unknown> | undefined }) {
  if (source?.type === "text")
    return (
      <span className="source-preview-text" style={{ color: colorToHex(source.fontColor) }}>
        {String(source.text ?? "")}
      </span>
    );
  if (source?.type === "shape")
    return (
      <span
        className="source-preview-shape"
        style={{ background: colorToHex(source.color), borderRadius: source.shapeType === "circle" ? "50%" : 0 }}
      />
    );
  return null;
}

// Headless in panel mode, where the window's own header carries the title.
export function SourcesPanel({ headless = false }: { headless?: boolean }) {
  const { t } = useTranslation("studio");
  const runtime = useRuntime();
  const studioId = useAppSelector((s) => s.studios.selectedId);
  const sceneId = useAppSelector(selectActiveSceneId);
  // The same list object while an event leaves the scene's nodes as they were.
  const nodes = useAppSelector(selectActiveSceneNodes);
  const sources = useAppSelector((s) => s.studio.state?.graph.sources) as
    Record<string, Record<string, unknown>> | undefined;
  const selectedNodeId = useAppSelector((s) => s.studio.selectedNodeId);
  const copied = useAppSelector(selectCopiedNodeId);
  const list = useRef<HTMLUListElement>(null);
  const drag = useRef<{ nodeId: string; from: number; start: Point; pointerId: number; moved: boolean } | null>(null);
  const [dragged, setDragged] = useState<string | null>(null);
  const [menu, setMenu] = useState<string | null>(null);
  useDismiss(
    menu !== null,
    useCallback(() => setMenu(null), []),
    ".source-card [role=menu], .source-card [aria-expanded]",
  );
  const panel = useRef<HTMLElement>(null);
  usePreviewGeometry(
    runtime,
    panel,
    nodes.map((n) => n.nodeId),
  );

  const failed = (message: string) => runtime.store.dispatch(parts.toasts.actions.added({ name: "error", message }));
  const send = <C extends CommandName>(command: C, args: ArgsOf<C>, failure: string) =>
    void runtime.invoker.invoke(command, args).catch(() => failed(failure));
  const duplicate = async (nodeId: string, parentSourceId: string | null | undefined) => {
    setMenu(null);
    if (!parentSourceId) return;
    try {
      const id = await runtime.invoker.invoke("duplicate_source_node", { nodeId, parentSourceId });
      runtime.store.dispatch(parts.studio.actions.nodeSelected(id));
    } catch {
      failed(t("failedDuplicateSource"));
    }
  };

  const press = (node: SceneNode, index: number) => (event: React.PointerEvent<HTMLElement>) => {
    if (event.button !== 0 || !event.isPrimary || (event.target as Element).closest("button, [role=menu]")) return;
    event.currentTarget.setPointerCapture(event.pointerId);
    drag.current = {
      nodeId: node.nodeId,
      from: index,
      start: { x: event.clientX, y: event.clientY },
      pointerId: event.pointerId,
      moved: false,
    };
  };
  const move = (event: React.PointerEvent) => {
    const d = drag.current;
    if (!d || d.pointerId !== event.pointerId || d.moved || !isDrag(d.start, { x: event.clientX, y: event.clientY }))
      return;
    d.moved = true;
    setDragged(d.nodeId);
  };
  const release = (event: React.PointerEvent) => {
    const d = drag.current;
    if (!d || d.pointerId !== event.pointerId) return;
    drag.current = null;
    setDragged(null);
    if (!d.moved) return void runtime.store.dispatch(parts.studio.actions.nodeSelected(d.nodeId));
    // A node moves among those of its own parent (the scene, or a layout in it).
    const parent = nodes[d.from]?.parentSourceId;
    const cards = [...(list.current?.querySelectorAll<HTMLElement>(":scope > .source-card") ?? [])];
    const siblings = nodes.flatMap((n, i) =>
      n.parentSourceId === parent && cards[i] ? [{ node: n, card: cards[i] }] : [],
    );
    const middles = siblings.map(({ card }) => {
      const box = card.getBoundingClientRect();
      return box.top + box.height / 2;
    });
    const from = siblings.findIndex(({ node }) => node.nodeId === d.nodeId);
    const to = droppedPlace(event.clientY, middles, from);
    if (!parent || from < 0 || !studioId) return;
    const items = siblings.map(({ node }) => ({ id: node.nodeId, sortOrder: node.sortOrder }));
    reorder(
      nodeList(runtime.invoker.invoke, parent, studioId, items),
      d.nodeId,
      ascendingPlace(to, items.length, true),
    ).catch(() => failed(t("failedReorderSources")));
  };

  return (
    <section className="panel sources-panel" data-testid="sources-panel" ref={panel}>
      {!headless && <h2>{t("sources")}</h2>}
      <ul ref={list}>
        {nodes.map((node, index) => {
          const parent = node.parentSourceId;
          return (
            <li
              key={node.nodeId}
              className={`source-card${node.nodeId === selectedNodeId ? " selected" : ""}${node.nodeId === dragged ? " dragged" : ""}${node.active ? "" : " hidden-node"}`}
              data-testid="source-card"
              data-node-id={node.nodeId}
              onPointerDown={press(node, index)}
              onPointerMove={move}
              onPointerUp={release}
              onPointerCancel={() => ((drag.current = null), setDragged(null))}
            >
              <span
                className="source-preview"
                data-preview-node={node.nodeId}
                data-preview-source={node.sourceId}
                data-preview-graphics={String(node.hasGraphics)}
              >
                <PagePreview source={sources?.[node.sourceId]} />
              </span>
              <span className="source-name">{node.name}</span>
              {node.type === "browser" && <PageLoadError sourceId={node.sourceId} />}
              <ActivityIndicator sourceId={node.sourceId} name={node.name} />
              <button
                aria-label={t("sourceActions", { name: node.name })}
                aria-expanded={menu === node.nodeId}
                onClick={() => setMenu(menu === node.nodeId ? null : node.nodeId)}
              >
                ⋯
              </button>
              {menu === node.nodeId && (
                <div className="stage-menu source-menu" role="menu">
                  <button
                    role="menuitem"
                    onClick={() => (
                      setMenu(null),
                      send(
                        "set_node_active",
                        { id: node.nodeId, active: !node.active },
                        t(node.active ? "failedHideSource" : "failedShowSource"),
                      )
                    )}
                  >
                    {t(node.active ? "hide" : "show")}
                  </button>
                  <button role="menuitem" disabled>
                    {t("solo")}
                  </button>
                  {node.type === "devices" && <MuteItems sourceId={node.sourceId} onDone={() => setMenu(null)} />}
                  <button role="menuitem" onClick={() => void duplicate(node.nodeId, parent)}>
                    {t("duplicate")}
                  </button>
                  <button
                    role="menuitem"
                    onClick={() => (
                      setMenu(null),
                      runtime.store.dispatch(parts.studio.actions.nodeCopied(node.nodeId))
                    )}
                  >
                    {t("copy")}
                  </button>
                  <button role="menuitem" disabled={!copied} onClick={() => copied && void duplicate(copied, parent)}>
                    {t("paste")}
                  </button>
                  {node.type === "devices" && (
                    <RenameClientItem sourceId={node.sourceId} onDone={() => setMenu(null)} />
                  )}
                  {node.type !== "scene" && (
                    <button
                      role="menuitem"
                      onClick={() => (
                        setMenu(null),
                        void openModal(runtime, {
                          kind: "renameNode",
                          id: node.nodeId,
                          name: node.name,
                          target: "node",
                        })
                      )}
                    >
                      {t("renameNode")}
                    </button>
                  )}
                  <button
                    role="menuitem"
                    onClick={() => (setMenu(null), send("remove_node", { id: node.nodeId }, t("failedRemoveSource")))}
                  >
                    {t("remove")}
                  </button>
                </div>
              )}
            </li>
          );
        })}
      </ul>
      <button onClick={() => openModal(runtime, { kind: "addBrowserSource" })}>{t("addBrowserSource")}</button>
      <button onClick={() => openModal(runtime, { kind: "addSource", sceneId })}>{t("addSource")}</button>
    </section>
  );
}

// Only an open menu follows its camera source.
const useDevicesSource = (sourceId: string) =>
  useAppSelector((s) => ((s.studio.state?.graph.sources ?? {}) as Record<string, DevicesSource | undefined>)[sourceId]);

// The camera and microphone toggles of a camera source's card.
function MuteItems({ sourceId, onDone }: { sourceId: string; onDone: () => void }) {
  const { t } = useTranslation("studio");
  const runtime = useRuntime();
  const source = useDevicesSource(sourceId);
  const ownClientId = useAppSelector((s) => s.config.clientKeys?.clientId ?? null);
  if (!source) return null;
  const item = (kind: "audio" | "video", label: string) => {
    const call = muteToggle(source, kind, ownClientId);
    if (!call) return null;
    return (
      <button
        key={kind}
        role="menuitem"
        onClick={() => (onDone(), void runtime.invoker.invoke(call.command, call.args).catch(() => undefined))}
      >
        {label}
      </button>
    );
  };
  return (
    <>
      {item("video", t(source.video?.mute ? "turnCameraOn" : "turnCameraOff"))}
      {item("audio", t(source.audio?.mute ? "unmute" : "mute"))}
    </>
  );
}

// Renaming the participant a camera source belongs to, when that is someone else.
function RenameClientItem({ sourceId, onDone }: { sourceId: string; onDone: () => void }) {
  const { t } = useTranslation("studio");
  const runtime = useRuntime();
  const clientId = useDevicesSource(sourceId)?.clientId;
  const ownClientId = useAppSelector((s) => s.config.clientKeys?.clientId ?? null);
  if (!clientId || clientId === ownClientId) return null;
  const rename = () => {
    const clients = (runtime.store.getState().studio.state?.clients ?? {}) as Record<
      string,
      { name?: string; headline?: string | null }
    >;
    onDone();
    void openModal(runtime, {
      kind: "renameGuest",
      clientId,
      name: clients[clientId]?.name ?? "",
      headline: clients[clientId]?.headline ?? "",
    });
  };
  return (
    <button role="menuitem" onClick={rename}>
      {t("renameClient")}
    </button>
  );
}

// Three bars that follow the source's sound, for a source that has any.
function ActivityIndicator({ sourceId, name }: { sourceId: string; name: string }) {
  const { t } = useTranslation("studio");
  const { events } = useRuntime();
  const hasAudio = useAppSelector((s) =>
    Boolean(((s.studio.state?.graph.sources ?? {}) as Record<string, { audio?: unknown }>)[sourceId]?.audio),
  );
  const [kept, setKept] = useState<number[]>([]);
  useEffect(() => {
    if (!hasAudio) return;
    const removal = events.listen(`audio_level::${sourceId}`, forms.audioLevel, (level) =>
      setKept((previous) => keptReadings(previous, level.rms)),
    );
    return () => void removal.then((remove) => remove());
  }, [events, sourceId, hasAudio]);
  if (!hasAudio) return null;
  return (
    <span
      className="source-activity"
      role="img"
      aria-label={t("sourceActivity", { name })}
      data-testid="source-activity"
    >
      {activityBars(kept).map((height, i) => (
        <span key={i} className="activity-bar" style={{ height: `${height * 100}%` }} />
      ))}
    </span>
  );
}
