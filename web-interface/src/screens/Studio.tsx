import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { useAppSelector, useRuntime } from "../context";
import { TitleBar } from "../components/chrome";
import { openModal } from "../components/modals";
import type { Runtime } from "../runtime";
import { SourceList } from "./StudioLists";
import { AudioMixer } from "../studio/panels/AudioMixer";
import { RightColumn } from "../studio/panels/RightColumn";
import { ScenesPanel } from "../studio/panels/ScenesPanel";
import { watchElementBox } from "../studio/panels/panelGeometry";

export function Studio() {
  const { t } = useTranslation(["studio", "studioShared"]);
  const runtime = useRuntime();
  // Only what the screen shows: an event that changes none of it renders nothing.
  const activeSceneId = useAppSelector((s) => s.studio.state?.settings.activeSceneId);
  useMainCanvasGeometry(runtime);
  return (
    <main className="studio-screen">
      <TitleBar kind="studio" />
      <div className="studio-body">
        <ScenesPanel />
        <section className="canvas-area">
          <div id="main-canvas" className="main-canvas" />
          <AudioMixer />
        </section>
        <aside className="panel" data-testid="sources-panel">
          <h2>{t("sources")}</h2>
          <SourceList />
          <button onClick={() => openModal(runtime, { kind: "addBrowserSource" })}>{t("addBrowserSource")}</button>
          <button onClick={() => openModal(runtime, { kind: "addSource", sceneId: activeSceneId })}>{t("addSource")}</button>
        </aside>
        <RightColumn />
      </div>
    </main>
  );
}

// Tells the graphics engine where the main canvas lies in the window, each
// time it or the window changes size.
function useMainCanvasGeometry(runtime: Runtime) {
  useEffect(() => {
    const element = document.getElementById("main-canvas");
    if (!element) return;
    return watchElementBox(element, (coords) => void runtime.events.emitTo(runtime.transport.label, "graphics-input", { type: "elementResized", key: { canvasId: "main-canvas" }, coords }));
  }, [runtime]);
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
      {id === "scenes" && <ScenesPanel headless />}
      {id === "audioMixer" && <AudioMixer headless />}
    </main>
  );
}
