// Dialogs, opened and closed through "modal_event" so that any window can
// open them.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { useAppSelector, useRuntime } from "../context";
import * as forms from "../ipc/schemas";
import type { Runtime } from "../runtime";
import { parts } from "../store";

export interface ModalProps {
  kind: string;
  [key: string]: unknown;
}

export const openModal = (runtime: Runtime, props: ModalProps) => runtime.events.emit("modal_event", { type: "show", props });
export const closeAllModals = (runtime: Runtime) => runtime.events.emit("modal_event", { type: "closeAll" });
const closeModal = (runtime: Runtime, kind: string) => runtime.events.emit("modal_event", { type: "close", props: { kind } });

export function ModalHost() {
  const runtime = useRuntime();
  const [open, setOpen] = useState<Record<string, ModalProps>>({});
  useEffect(() => {
    const removal = runtime.events.listen("modal_event", forms.modalEvent, (event) => {
      const kind = typeof event.props?.kind === "string" ? event.props.kind : null;
      if (event.type === "closeAll") return setOpen({});
      if (!kind) return;
      if (event.type === "show") setOpen((current) => ({ ...current, [kind]: event.props as ModalProps }));
      else setOpen(({ [kind]: _closed, ...rest }) => rest);
    });
    return () => void removal.then((remove) => remove());
  }, [runtime]);
  const close = (kind: string) => () => closeModal(runtime, kind);
  return (
    <>
      {open.settings && <SettingsDialog onClose={close("settings")} />}
      {open.addBrowserSource && <AddBrowserSourceDialog onClose={close("addBrowserSource")} />}
    </>
  );
}

function Dialog({ title, onClose, children }: { title: string; onClose: () => void; children: React.ReactNode }) {
  const { t } = useTranslation("common");
  return (
    <div className="dialog-backdrop">
      <div className="dialog" role="dialog" aria-label={title}>
        <header>
          <h2>{title}</h2>
          <button aria-label={t("close")} onClick={onClose}>×</button>
        </header>
        {children}
      </div>
    </div>
  );
}

function AddBrowserSourceDialog({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation("studio");
  const runtime = useRuntime();
  const [url, setUrl] = useState("");
  const submit = async (event: React.FormEvent) => {
    event.preventDefault();
    try {
      await runtime.invoker.invoke("add_browser_source", { args: { url: url.trim(), width: 1920, height: 1080 } });
      onClose();
    } catch {
      runtime.store.dispatch(parts.toasts.actions.added({ name: "error", message: t("failedAddBrowserSource") }));
    }
  };
  return (
    <Dialog title={t("addBrowserSource")} onClose={onClose}>
      <form onSubmit={submit}>
        <label>
          {t("browserUrl")}
          <input value={url} onChange={(e) => setUrl(e.target.value)} name="url" />
        </label>
        <button type="submit">{t("add")}</button>
      </form>
    </Dialog>
  );
}

function SettingsDialog({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation("studioShared");
  const runtime = useRuntime();
  const mode = useAppSelector((s) => s.config.themeMode);
  const status = useAppSelector((s) => s.recorder.reply?.currentState.status);
  const width = useAppSelector((s) => s.recorder.reply?.currentState.videoSettings.width);
  const setMode = (next: forms.ThemeMode) => {
    runtime.store.dispatch(parts.config.actions.themeModeSet(next));
    if (runtime.isMain) runtime.invoker.invoke("set_theme_mode", { themeMode: next }).catch(() => undefined);
  };
  return (
    <Dialog title={t("settings")} onClose={onClose}>
      <section>
        <h3>{t("generalSettings")}</h3>
        <label>
          {t("outputResolution")}
          <select value={width === 3840 ? "4k" : "1080p"} disabled={status === "live"} onChange={() => undefined}>
            <option value="1080p">{t("fullHd")}</option>
            <option value="4k">{t("ultraHd")}</option>
          </select>
        </label>
        <fieldset>
          <legend>{t("appearance")}</legend>
          {(["light", "dark", "system"] as const).map((m) => (
            <label key={m}>
              <input type="radio" name="appearance" checked={mode === m} onChange={() => setMode(m)} />
              {t(m)}
            </label>
          ))}
        </fieldset>
      </section>
    </Dialog>
  );
}
