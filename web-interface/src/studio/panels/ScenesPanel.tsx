// The scenes: select, add (dynamic or plain), rename, move up and down or
// drag, and remove. The list is the studio's: nothing changes here until the
// core's next "studio_event".
import { useMemo, useState } from "react";
import { useAppSelector } from "../../context";
import { openModal } from "../../components/modals";
import { sceneNodes } from "../../store/sceneNodes";
import { useDragReorder, usePanelCommands } from "./controls";
import { rebalancedMap, reorder } from "./sortOrder";
import { scenesOf, type SceneItem } from "./studioModel";

export function ScenesPanel({ headless = false }: { headless?: boolean }) {
  const { runtime, send, notify, t } = usePanelCommands();
  const studio = useAppSelector((s) => s.studio);
  const graph = studio.state?.graph;
  const activeSceneId = studio.state?.settings.activeSceneId;
  const scenes = useMemo(() => scenesOf(graph), [graph]);
  const [adding, setAdding] = useState(false);

  const select = (scene: SceneItem) => {
    if (scene.id === activeSceneId) return;
    // The sources panel's previews of the scene left behind go away.
    for (const node of sceneNodes(graph, activeSceneId)) {
      void runtime.events.emitTo(runtime.transport.label, "graphics-input", { type: "elementDestroyed", key: { canvasId: "sourcesPanel", nodeId: node.nodeId, sourceId: node.sourceId } });
    }
    void send("select_scene", { id: scene.id }, t("failedSelectScene"));
  };
  const add = (dynamic: boolean) => {
    setAdding(false);
    void send("add_scene", { name: t(dynamic ? "dynamicScene" : "plainScene"), dynamic }, t("failedAddScene"));
  };
  const move = (from: number, to: number) =>
    reorder(scenes, from, to, {
      send: (id, sortOrder) => runtime.invoker.invoke("set_scene_sort_order", { id, sortOrder }),
      rebalance: async () => Object.values(await runtime.invoker.invoke("rebalance_scene_sort_order", {}, { form: rebalancedMap })),
    }).catch(() => notify(t("failedMoveScene")));
  const dragProps = useDragReorder(move);

  return (
    <section className="panel scenes-panel" data-testid="scenes-panel" aria-label={t("scenes")}>
      {!headless && <h2>{t("scenes")}</h2>}
      {studio.error && <p className="panel-error">{t("studioUnavailable")}</p>}
      {scenes.length === 0 ? <p className="muted">{t("noScenes")}</p> : (
        <ol className="scene-list">
          {scenes.map((scene, index) => (
            <li
              key={scene.id}
              data-testid="scene"
              data-scene-id={scene.id}
              className={scene.id === activeSceneId ? "scene active" : "scene"}
              aria-current={scene.id === activeSceneId ? "true" : undefined}
              {...dragProps(index)}
            >
              <button className="scene-name" onClick={() => select(scene)}>{scene.name}</button>
              <span className="scene-actions">
                <button aria-label={t("renameScene", { name: scene.name })} onClick={() => openModal(runtime, { kind: "renameNode", target: "source", id: scene.id, name: scene.name })}>✎</button>
                <button aria-label={t("moveSceneUp", { name: scene.name })} disabled={index === 0} onClick={() => move(index, index - 1)}>↑</button>
                <button aria-label={t("moveSceneDown", { name: scene.name })} disabled={index === scenes.length - 1} onClick={() => move(index, index + 1)}>↓</button>
                <button aria-label={t("removeScene", { name: scene.name })} disabled={scenes.length <= 1} onClick={() => send("remove_source", { id: scene.id }, t("failedRemoveScene"))}>×</button>
              </span>
            </li>
          ))}
        </ol>
      )}
      <div className="menu-anchor">
        <button aria-haspopup="menu" aria-expanded={adding} disabled={!studio.state} onClick={() => setAdding(!adding)}>{t("addScene")}</button>
        {adding && (
          <div role="menu" className="menu">
            <button role="menuitem" onClick={() => add(true)}>{t("dynamicScene")}</button>
            <button role="menuitem" onClick={() => add(false)}>{t("plainScene")}</button>
          </div>
        )}
      </div>
    </section>
  );
}
