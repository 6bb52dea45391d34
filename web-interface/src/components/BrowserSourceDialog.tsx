// The browser-source dialog: a web page of a chosen size added to the active
// scene. Every field is checked here first, so the core only ever gets a
// size it can draw.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useRuntime } from "../context";
import { parts } from "../store";
import {
  browserSourceRequest,
  kDefaultBrowserSize,
  kMaxBrowserSide,
  type BrowserSourceFaults,
  type BrowserSourceFields,
} from "./browserSource";
import { Dialog } from "./DialogFrame";

const faultTexts = { required: "fieldRequired", notWhole: "sizeNotWhole", outOfRange: "sizeOutOfRange" } as const;

export function AddBrowserSourceDialog({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation("studio");
  const runtime = useRuntime();
  const [fields, setFields] = useState<BrowserSourceFields>({
    url: "",
    width: String(kDefaultBrowserSize.width),
    height: String(kDefaultBrowserSize.height),
  });
  const [faults, setFaults] = useState<BrowserSourceFaults>({});
  const [adding, setAdding] = useState(false);
  const submit = async (event: React.FormEvent) => {
    event.preventDefault();
    const checked = browserSourceRequest(fields);
    if ("faults" in checked) return setFaults(checked.faults);
    setFaults({});
    setAdding(true);
    try {
      await runtime.invoker.invoke("add_browser_source", checked);
      onClose();
    } catch {
      runtime.store.dispatch(parts.toasts.actions.added({ name: "error", message: t("failedAddBrowserSource") }));
    } finally {
      setAdding(false);
    }
  };
  const field = (name: keyof BrowserSourceFields, label: string) => {
    const fault = faults[name];
    const text = fault && (name === "url" ? t("urlRequired") : t(faultTexts[fault], { max: kMaxBrowserSide }));
    return (
      <label>
        {label}
        <input
          name={name}
          value={fields[name]}
          inputMode={name === "url" ? "url" : "numeric"}
          aria-invalid={Boolean(fault)}
          onChange={(e) => setFields((current) => ({ ...current, [name]: e.target.value }))}
        />
        {text && (
          <span role="alert" className="form-error">
            {text}
          </span>
        )}
      </label>
    );
  };
  return (
    <Dialog title={t("addBrowserSource")} onClose={onClose}>
      <form onSubmit={submit} noValidate>
        {field("url", t("browserUrl"))}
        {field("width", t("browserWidth"))}
        {field("height", t("browserHeight"))}
        <button type="submit" disabled={adding}>
          {t("add")}
        </button>
      </form>
    </Dialog>
  );
}
