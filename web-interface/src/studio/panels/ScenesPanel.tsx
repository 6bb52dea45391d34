// The scenes: select, add (dynamic or plain), rename, move up and down or
// drag, and remove. The list is the studio's: nothing changes here until the
// core's next "studio_event".
import { useMemo, useState } from "react";
import { useAppSelector } from "../../context";
import { openModal } from "../../components/DialogFrame";
import { rowText } from "../../i18n/rowText";
import { selectActiveSceneId, selectActiveSceneNodes, selectScenes } from "../../store/studioView";
import { reorder, sceneList } from "../reorder";
import { useDragReorder, usePanelCommands } from "../../components/controls";
import type { SceneItem } from "../../model/studioModel";

export function ScenesPanel({ headless = false }: { headless?: boolean }) {
  const { runtime, send, notify, t } = usePanelCommands();
  // Only what the list shows: a studio event that leaves it as it was renders nothing here.
  const scenes = useAppSelector(selectScenes);
  const activeSceneId = useAppSelector(selectActiveSceneId);
  const hasStudio = useAppSelector((s) => s.studio.state !== null);
  const failed = useAppSelector((s) => s.studio.error);
  const [adding, setAdding] = useState(false);
  const labels = useMemo(
    () => ({
      rename: rowText(t, "renameScene", "name"),
      up: rowText(t, "moveSceneUp", "name"),
      down: rowText(t, "moveSceneDown", "name"),
      remove: rowText(t, "removeScene", "name"),
    }),
    [t],
  );

  const select = (scene: SceneItem) => {
    if (scene.id === activeSceneId) return;
    // The sources panel's previews of the scene left behind go away.
    for (const node of selectActiveSceneNodes(runtime.store.getState())) {
      void runtime.events.emitTo(runtime.transport.label, "graphics-input", {
        type: "elementDestroyed",
        key: { canvasId: "sourcesPanel", nodeId: node.nodeId, sourceId: node.sourceId },
      });
    }
    void send("select_scene", { id: scene.id }, t("failedSelectScene"));
  };
  const add = (dynamic: boolean) => {
    setAdding(false);
    void send("add_scene", { name: t(dynamic ? "dynamicScene" : "plainScene"), dynamic }, t("failedAddScene"));
  };
  // A drag that began on a list since changed may name a place that is gone.
  const move = (from: number, to: number) =>
    scenes[from] &&
    reorder(sceneList(runtime.invoker.invoke, scenes), scenes[from].id, to).catch(() => notify(t("failedMoveScene")));
  const dragProps = useDragReorder(move);

  return (
    <section className="panel scenes-panel" data-testid="scenes-panel" aria-label={t("scenes")}>
      {!headless && <h2>{t("scenes")}</h2>}
      {failed && <p className="panel-error">{t("studioUnavailable")}</p>}
      {scenes.length === 0 ? (
        <p className="muted">{t("noScenes")}</p>
      ) : (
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
              <button className="scene-name" onClick={() => select(scene)}>
                {scene.name}
              </button>
              <span className="scene-actions">
                <button
                  aria-label={labels.rename(scene.name)}
                  onClick={() =>
                    openModal(runtime, { kind: "renameNode", target: "source", id: scene.id, name: scene.name })
                  }
                >
                  ✎
                </button>
                <button
                  aria-label={labels.up(scene.name)}
                  disabled={index === 0}
                  onClick={() => move(index, index - 1)}
                >
                  ↑
                </button>
                <button
                  aria-label={labels.down(scene.name)}
                  disabled={index === scenes.length - 1}
                  onClick={() => move(index, index + 1)}
                >
                  ↓
                </button>
                <button
                  aria-label={labels.remove(scene.name)}
                  disabled={scenes.length <= 1}
                  onClick={() => send("remove_source", { id: scene.id }, t("failedRemoveScene"))}
                >
                  ×
                </button>
              </span>
            </li>
          ))}
        </ol>
      )}
      <div className="menu-anchor">
        <button aria-haspopup="menu" aria-expanded={adding} disabled={!hasStudio} onClick={() => setAdding(!adding)}>
          {t("addScene")}
        </button>
        {adding && (
          <div role="menu" className="menu">
            <button role="menuitem" onClick={() => add(true)}>
              {t("dynamicScene")}
            </button>
            <button role="menuitem" onClick={() => add(false)}>
              {t("plainScene")}
            </button>
          </div>
        )}
      </div>
    </section>
  );
}
