import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { useAppSelector, useRuntime } from "../context";
import { TitleBar } from "../components/chrome";
import { parts } from "../store";
import { AudioMixer } from "../studio/panels/AudioMixer";
import { RightColumn } from "../studio/panels/RightColumn";
import { ScenesPanel } from "../studio/panels/ScenesPanel";
import { isDrag, type Point } from "../studio/stage/geometry";
import { LayoutPicker } from "../studio/stage/LayoutPicker";
import { Stage } from "../studio/stage/Stage";
import { SourcesPanel } from "../studio/sources/SourcesPanel";

// The studio screen: scenes and sources on the left; the stage over the
// rendered canvas with the audio mixer below it in the centre; the
// inspector or the side panels on the right.
export function Studio() {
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
    <main
      className="studio-screen"
      onPointerDown={(event) => (press.current = { x: event.clientX, y: event.clientY })}
      onClick={clearSelection}
    >
      <TitleBar kind="studio" />
      <div className="studio-body">
        <div className="studio-column studio-left">
          <ScenesPanel />
          <SourcesPanel />
        </div>
        <div className="studio-column studio-centre">
          <LayoutPicker />
          <Stage />
          <AudioMixer />
        </div>
        <RightColumn />
      </div>
    </main>
  );
}

const kKeepsSelection = [
  ".inspector",
  ".source-card",
  ".stage-move",
  ".stage-handle",
  "button",
  "option",
  "[role=option]",
  "[role=menu]",
  "input",
  "select",
  "textarea",
].join(", ");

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
        <button
          aria-label={t("common:close")}
          onClick={() => transport.invoke("plugin:window|close", { label: transport.label }).catch(() => undefined)}
        >
          ×
        </button>
      </header>
      {id === "scenes" && <ScenesPanel headless />}
      {id === "sources" && <SourcesPanel headless />}
      {id === "audioMixer" && <AudioMixer headless />}
    </main>
  );
}
