import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { useAppSelector, useRuntime } from "../context";
import { TitleBar } from "../components/chrome";
import * as forms from "../ipc/schemas";
import { openModal } from "../components/modals";
import { CommentsPanel } from "../components/Comments";
import type { Runtime } from "../runtime";
import { SceneList, SourceList } from "./StudioLists";

export function Studio() {
  const { t } = useTranslation(["studio", "studioShared"]);
  const runtime = useRuntime();
  // Only what the screen shows: an event that changes none of it renders nothing.
  const studioError = useAppSelector((s) => s.studio.error);
  const activeSceneId = useAppSelector((s) => s.studio.state?.settings.activeSceneId);
  const [cpu, setCpu] = useState<number | null>(null);
  const [fps, setFps] = useState<number | null>(null);
  useEffect(() => {
    const removals = [
      runtime.events.listen("cpu_usage", forms.cpuUsage, (p) => setCpu(p.total)),
      runtime.events.listen("frame_info", forms.frameInfo, (p) => setFps(p.fps)),
    ];
    return () => void removals.forEach((r) => r.then((remove) => remove()));
  }, [runtime]);
  useMainCanvasGeometry(runtime);
  return (
    <main className="studio-screen">
      <TitleBar kind="studio" />
      <div className="studio-body">
        <aside className="panel" data-testid="scenes-panel">
          <h2>{t("scenes")}</h2>
          {studioError && <p className="panel-error">{t("studioUnavailable")}</p>}
          <SceneList />
        </aside>
        <section className="canvas-area">
          <div id="main-canvas" className="main-canvas" />
          <div className="readouts">
            {cpu !== null && <span>{t("cpu", { value: Math.round(cpu) })}</span>}
            {fps !== null && <span>{t("fps", { value: Math.round(fps) })}</span>}
          </div>
        </section>
        <aside className="panel" data-testid="sources-panel">
          <h2>{t("sources")}</h2>
          <SourceList />
          <button onClick={() => openModal(runtime, { kind: "addBrowserSource" })}>{t("addBrowserSource")}</button>
          <button onClick={() => openModal(runtime, { kind: "addSource", sceneId: activeSceneId })}>{t("addSource")}</button>
          <button onClick={() => openModal(runtime, { kind: "settings" })}>{t("studioShared:settings")}</button>
        </aside>
        <CommentsPanel />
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
    const send = () => {
      const box = element.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) return;
      const { x, y, width, height, top, right, bottom, left } = box;
      void runtime.events.emitTo(runtime.transport.label, "graphics-input", {
        type: "elementResized",
        key: { canvasId: "main-canvas" },
        coords: { viewport: { width: window.innerWidth, height: window.innerHeight }, canvasBox: { x, y, width, height, top, right, bottom, left } },
      });
    };
    const observer = new ResizeObserver(send);
    observer.observe(element);
    window.addEventListener("resize", send);
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", send);
    };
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
    </main>
  );
}
