// The add-source menu's image, text, shape and scene entries.
import { useState } from "react";
import { useAppSelector } from "../../context";
import { selectActiveSceneId, selectGraph } from "../../store/studioView";
import { usePanelCommands } from "../controls";
import {
  addInTurn,
  chosenImages,
  imageExtensions,
  imageFailureKey,
  shapeSourceArgs,
  textSourceArgs,
  type ShapeType,
} from "./addSources";
import { nestableScenes } from "../../model/studioModel";

export function AddSourceEntries({ onDone }: { onDone: () => void }) {
  const { runtime, send, notify, t } = usePanelCommands();
  const teamId = useAppSelector((s) => s.team.value?.id ?? null);
  const [shapes, setShapes] = useState(false);
  const [scenes, setScenes] = useState(false);
  const graph = useAppSelector(selectGraph);
  const activeSceneId = useAppSelector(selectActiveSceneId);
  const nestable = nestableScenes(graph, activeSceneId);
  const images = async () => {
    onDone();
    let answer: unknown;
    try {
      answer = await runtime.transport.invoke("plugin:dialog|open", {
        options: { multiple: true, filters: [{ name: t("imageEntry"), extensions: [...imageExtensions] }] },
      });
    } catch (error) {
      return console.error("Choose images", error);
    }
    await addInTurn(
      chosenImages(answer),
      // Without a team an image has nowhere to be uploaded: each fails as a refused one does.
      (filePath) =>
        teamId === null
          ? Promise.reject(new Error("No team to upload the image to"))
          : runtime.invoker.invoke("add_image_source", { filePath, teamId }),
      (_path, error) => notify(t(imageFailureKey(error))),
    );
  };
  const text = () => (onDone(), void send("add_text_source", textSourceArgs(t("sampleText")), t("failedAddText")));
  const shape = (shapeType: ShapeType) => (
    onDone(),
    void send("add_shape_source", shapeSourceArgs(shapeType), t("failedAddShape"))
  );
  // The core places the scene in the active scene.
  const nest = (sceneId: string) => (
    onDone(),
    void send("add_nested_scene_source", { sceneId }, t("failedAddNestedScene"))
  );
  return (
    <>
      <button role="menuitem" onClick={images}>
        {t("imageEntry")}
      </button>
      <button role="menuitem" onClick={text}>
        {t("textEntry")}
      </button>
      <button role="menuitem" aria-haspopup="menu" aria-expanded={shapes} onClick={() => setShapes(!shapes)}>
        {t("shapeEntry")}
      </button>
      {shapes && (
        <div role="menu" className="submenu">
          <button role="menuitem" onClick={() => shape("rectangle")}>
            {t("rectangle")}
          </button>
          <button role="menuitem" onClick={() => shape("circle")}>
            {t("circle")}
          </button>
        </div>
      )}
      <button
        role="menuitem"
        aria-haspopup="menu"
        aria-expanded={scenes}
        disabled={nestable.length === 0}
        onClick={() => setScenes(!scenes)}
      >
        {t("sceneEntry")}
      </button>
      {scenes && (
        <div role="menu" aria-label={t("sceneEntry")} className="submenu">
          {nestable.map((scene) => (
            <button key={scene.id} role="menuitem" onClick={() => nest(scene.id)}>
              {scene.name}
            </button>
          ))}
        </div>
      )}
    </>
  );
}
