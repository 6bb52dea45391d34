// The add-source menu's image, text and shape entries.
import { useState } from "react";
import { useAppSelector } from "../../context";
import { usePanelCommands } from "./controls";
import {
  addInTurn,
  chosenImages,
  imageExtensions,
  imageFailureKey,
  shapeSourceArgs,
  textSourceArgs,
  type ShapeType,
} from "./addSources";

export function AddSourceEntries({ onDone }: { onDone: () => void }) {
  const { runtime, send, notify, t } = usePanelCommands();
  const teamId = useAppSelector((s) => s.team.value?.id ?? null);
  const [shapes, setShapes] = useState(false);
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
      (filePath) => runtime.invoker.invoke("add_image_source", { filePath, teamId }),
      (_path, error) => notify(t(imageFailureKey(error))),
    );
  };
  const text = () => (onDone(), void send("add_text_source", textSourceArgs(t("sampleText")), t("failedAddText")));
  const shape = (shapeType: ShapeType) => (
    onDone(),
    void send("add_shape_source", shapeSourceArgs(shapeType), t("failedAddShape"))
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
    </>
  );
}
