import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useAppSelector, useRuntime } from "../context";
import { TitleBar } from "../components/chrome";
import * as forms from "../ipc/schemas";
import { openModal } from "../components/modals";
import { CommentsPanel } from "../components/Comments";
import { websiteUrl } from "../service/config";
import { parts } from "../store";
import { sceneNodes } from "../store/sceneNodes";
import { isDrag, type Point } from "../studio/stage/geometry";
import { LayoutPicker } from "../studio/stage/LayoutPicker";
import { Stage } from "../studio/stage/Stage";

interface NamedSource {
  id: string;
  type?: string;
  name?: string;
}

// The studio screen: scenes and sources on the left; the stage over the
// rendered canvas with the audio mixer below it in the centre; on the right
// the inspector of the selected node, or a side panel chosen by tiles.
export function Studio() {
  const { t } = useTranslation(["studio", "studioShared"]);
  const runtime = useRuntime();
  const selectedNodeId = useAppSelector((s) => s.studio.selectedNodeId);
  const press = useRef<Point | null>(null);
  // Clicking empty space clears the selection; a drag, or a click on
  // something that acts on the selection, keeps it.
  const clearSelection = (event: React.MouseEvent) => {
    const start = press.current;
    press.current = null;
    if (!selectedNodeId || !start || isDrag(start, { x: event.clientX, y: event.clientY })) return;
    if ((event.target as Element).closest(kKeepsSelection)) return;
    runtime.store.dispatch(parts.studio.actions.nodeSelected(null));
  };
  return (
    <main className="studio-screen" onPointerDown={(event) => (press.current = { x: event.clientX, y: event.clientY })} onClick={clearSelection}>
      <TitleBar kind="studio" />
      <div className="studio-body">
        <div className="studio-column studio-left">
          <ScenesPanel />
          <SourcesPanel />
        </div>
        <div className="studio-column studio-centre">
          <LayoutPicker />
          <Stage />
          <section className="studio-slot" data-slot="audioMixer" aria-label={t("audioMixer")} />
        </div>
        <RightColumn>
          {selectedNodeId ? <Inspector nodeId={selectedNodeId} /> : <SidePanels />}
          <Readouts />
          <div className="studio-actions">
            <button onClick={() => void openModal(runtime, { kind: "settings" })}>{t("studioShared:settings")}</button>
            <button onClick={() => void runtime.openInBrowser(`${websiteUrl()}/help`)}>{t("help")}</button>
          </div>
        </RightColumn>
      </div>
    </main>
  );
}

const kKeepsSelection = [".inspector", ".source-card", ".stage-move", ".stage-handle", "button", "option", "[role=option]", "[role=menu]", "input", "select", "textarea"].join(", ");

function ScenesPanel() {
  const { t } = useTranslation("studio");
  const studio = useAppSelector((s) => s.studio);
  const graph = studio.state?.graph;
  const scenes = useMemo(() => Object.values((graph?.sources ?? {}) as Record<string, NamedSource>).filter((s) => s.type === "scene"), [graph]);
  return (
    <section className="panel" data-testid="scenes-panel">
      <h2>{t("scenes")}</h2>
      {studio.error && <p className="panel-error">{t("studioUnavailable")}</p>}
      {scenes.length === 0 ? <p className="muted">{t("noScenes")}</p> : <ul>{scenes.map((s) => <li key={s.id}>{s.name ?? s.id}</li>)}</ul>}
    </section>
  );
}

function SourcesPanel() {
  const { t } = useTranslation("studio");
  const runtime = useRuntime();
  const state = useAppSelector((s) => s.studio.state);
  const nodes = useMemo(() => sceneNodes(state?.graph, state?.settings.activeSceneId), [state]);
  return (
    <section className="panel" data-testid="sources-panel">
      <h2>{t("sources")}</h2>
      <ul>{nodes.map((n) => <li key={n.nodeId}>{n.name}</li>)}</ul>
      <button onClick={() => openModal(runtime, { kind: "addBrowserSource" })}>{t("addBrowserSource")}</button>
      <button onClick={() => openModal(runtime, { kind: "addSource", sceneId: state?.settings.activeSceneId })}>{t("addSource")}</button>
    </section>
  );
}

function Inspector({ nodeId }: { nodeId: string }) {
  const { t } = useTranslation("studio");
  const node = useAppSelector((s) => ((s.studio.state?.graph.nodes ?? {}) as Record<string, { name?: string | null }>)[nodeId]);
  return (
    <section className="panel inspector" data-slot="inspector" aria-label={t("inspector")}>
      <h2>{node?.name || t("inspector")}</h2>
    </section>
  );
}

const sidePanels = ["chat", "banners", "guests", "themes"] as const;
type SidePanel = (typeof sidePanels)[number];
const sidePanelViews: Record<SidePanel, () => ReactNode> = {
  chat: () => <CommentsPanel />,
  banners: () => <section className="studio-slot" data-slot="banners" />,
  guests: () => <section className="studio-slot" data-slot="guests" />,
  themes: () => <section className="studio-slot" data-slot="themes" />,
};

function SidePanels() {
  const { t } = useTranslation("studio");
  const [shown, setShown] = useState<SidePanel>("chat");
  return (
    <>
      <div className="side-tiles" role="tablist">
        {sidePanels.map((panel) => (
          <button key={panel} role="tab" aria-selected={panel === shown} onClick={() => setShown(panel)}>
            {t(`tile_${panel}`)}
          </button>
        ))}
      </div>
      <div className="side-panel">{sidePanelViews[shown]()}</div>
    </>
  );
}

const kRightMinPx = 300;
const kRightMaxPx = 600;
export const rightColumnWidth = (startWidth: number, startX: number, x: number) => Math.min(kRightMaxPx, Math.max(kRightMinPx, startWidth - (x - startX)));

// The right column, resizable by its left edge.
function RightColumn({ children }: { children: ReactNode }) {
  const { t } = useTranslation("studio");
  const [width, setWidth] = useState(kRightMinPx);
  const drag = useRef<{ x: number; width: number } | null>(null);
  return (
    <>
      <div
        className="column-resizer"
        role="separator"
        aria-orientation="vertical"
        aria-label={t("resizeColumn")}
        onPointerDown={(event) => {
          if (event.button !== 0) return;
          event.currentTarget.setPointerCapture(event.pointerId);
          drag.current = { x: event.clientX, width };
        }}
        onPointerMove={(event) => drag.current && setWidth(rightColumnWidth(drag.current.width, drag.current.x, event.clientX))}
        onPointerUp={() => (drag.current = null)}
        onPointerCancel={() => (drag.current = null)}
      />
      <aside className="studio-column studio-right" style={{ width }} data-testid="studio-right">
        {children}
      </aside>
    </>
  );
}

function Readouts() {
  const { t } = useTranslation("studio");
  const runtime = useRuntime();
  const [cpu, setCpu] = useState<number | null>(null);
  const [fps, setFps] = useState<number | null>(null);
  const [network, setNetwork] = useState<string | null>(null);
  useEffect(() => {
    const removals = [
      runtime.events.listen("cpu_usage", forms.cpuUsage, (p) => setCpu(p.total)),
      runtime.events.listen("frame_info", forms.frameInfo, (p) => setFps(p.fps)),
      runtime.events.listen("network_strength", forms.networkStrength, (p) => setNetwork(p.quality)),
    ];
    return () => void removals.forEach((r) => r.then((remove) => remove()));
  }, [runtime]);
  return (
    <div className="readouts">
      {cpu !== null && <span>{t("cpu", { value: Math.round(cpu) })}</span>}
      {fps !== null && <span>{t("fps", { value: Math.round(fps) })}</span>}
      {network !== null && <span className={`network network-${network}`}>{t(`network_${network}`)}</span>}
    </div>
  );
}

// A docked panel shown alone in a window of its own.
export function PanelMode({ id }: { id: string }) {
  const { t } = useTranslation(["studio", "common"]);
  const { transport } = useRuntime();
  const titles: Record<string, string> = { scenes: t("scenes"), sources: t("sources"), audioMixer: t("audioMixer") };
  const known = Object.hasOwn(titles, id);
  useEffect(() => {
    if (!known) console.error("Panel not found");
  }, [known]);
  if (!known) return null;
  return (
    <main className="panel-mode" data-testid={`panel-${id}`}>
      <header className="panel-header">
        <h2>{titles[id]}</h2>
        <button aria-label={t("common:close")} onClick={() => transport.invoke("plugin:window|close", { label: transport.label }).catch(() => undefined)}>×</button>
      </header>
    </main>
  );
}
