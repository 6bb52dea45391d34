// The add-source menu's "Text" and "Shape" entries: a new text is the sample
// text at size 100 in white; a new shape a white 100 x 100 rectangle or
// circle without rounded corners.
import { useTranslation } from "react-i18next";
import { useRuntime } from "../../context";
import { parts } from "../../store";

const kWhite = [255, 255, 255, 1];

export function AddTextAndShapeItems({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation("studio");
  const runtime = useRuntime();
  const add = (command: string, args: object, failure: string) => async () => {
    onClose();
    try {
      await runtime.invoker.invoke(command, { args });
    } catch {
      runtime.store.dispatch(parts.toasts.actions.added({ name: "error", message: t(failure) }));
    }
  };
  const shape = (shapeType: "rectangle" | "circle") => add("add_shape_source", { shapeType, color: kWhite, width: 100, height: 100, cornerRadius: 0 }, "failedAddShapeSource");
  return (
    <>
      <button role="menuitem" onClick={add("add_text_source", { text: t("sampleText"), fontSize: 100, fontColor: kWhite }, "failedAddTextSource")}>{t("textEntry")}</button>
      <span className="menu-group" role="group" aria-label={t("shapeEntry")}>
        <button role="menuitem" onClick={shape("rectangle")}>{t("rectangle")}</button>
        <button role="menuitem" onClick={shape("circle")}>{t("circle")}</button>
      </span>
    </>
  );
}
