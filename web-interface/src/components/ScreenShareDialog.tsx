// The screen-share dialog: pick a display, window or application from the
// core's live list (with thumbnails) and add it to the active scene, with
// the machine's sound when asked (an application's own, for an application).
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useRuntime } from "../context";
import { parts } from "../store";
import { Dialog, type ModalProps } from "./DialogFrame";
import { ScreenSourcePoller, screenKinds, shareRequest, type ScreenKind, type ScreenListState } from "./screenShare";

const kindLabels: Record<ScreenKind, string> = {
  display: "screenKindDisplay",
  window: "screenKindWindow",
  app: "screenKindApp",
};

export function ScreenShareDialog({ onClose }: { props: ModalProps; onClose: () => void }) {
  const { t } = useTranslation("studio");
  const runtime = useRuntime();
  const poller = useRef<ScreenSourcePoller | null>(null);
  const [list, setList] = useState<ScreenListState>({
    kind: "display",
    screens: [],
    thumbnails: {},
    loading: true,
    error: false,
  });
  const [chosen, setChosen] = useState<string | null>(null);
  const [showCursor, setShowCursor] = useState(true);
  const [enableAudio, setEnableAudio] = useState(false);
  const [adding, setAdding] = useState(false);
  const [noChoice, setNoChoice] = useState(false);

  useEffect(() => {
    const fetch = (filterType: ScreenKind) =>
      runtime.invoker.invoke("get_screen_capture_sources", { filterType, generateThumbnails: true });
    const started = new ScreenSourcePoller(fetch, setList);
    poller.current = started;
    return () => started.stop();
  }, [runtime]);

  const chooseKind = (kind: ScreenKind) => {
    setChosen(null);
    poller.current?.setKind(kind);
  };
  const picked = list.screens.find((s) => s.normalizedId === chosen) ?? null;

  const share = async (event: React.FormEvent) => {
    event.preventDefault();
    if (!picked) return setNoChoice(true);
    setAdding(true);
    try {
      await runtime.invoker.invoke("add_screen_share_source", shareRequest(picked, showCursor, enableAudio));
      onClose();
    } catch {
      runtime.store.dispatch(parts.toasts.actions.added({ name: "error", message: t("failedAddScreenShare") }));
    } finally {
      setAdding(false);
    }
  };

  return (
    <Dialog title={t("addScreenShare")} onClose={onClose}>
      <form onSubmit={share} className="screen-share">
        <div role="tablist">
          {screenKinds.map((kind) => (
            <button
              key={kind}
              type="button"
              role="tab"
              aria-selected={list.kind === kind}
              onClick={() => chooseKind(kind)}
            >
              {t(kindLabels[kind])}
            </button>
          ))}
        </div>
        {list.error && (
          <p role="alert" className="form-error">
            {t("failedFetchScreens")}
          </p>
        )}
        {!list.error && !list.loading && list.screens.length === 0 && <p className="muted">{t("noScreens")}</p>}
        <div role="listbox" aria-label={t("screenTargets")} className="screen-targets">
          {list.screens.map(({ normalizedId, source }) => {
            const thumbnail = list.thumbnails[normalizedId];
            return (
              <button
                key={normalizedId}
                type="button"
                role="option"
                aria-selected={chosen === normalizedId}
                data-testid="screen-target"
                onClick={() => (setChosen(normalizedId), setNoChoice(false))}
              >
                {thumbnail ? <img src={thumbnail} alt="" /> : <span className="no-thumbnail" />}
                <span>{source.name}</span>
              </button>
            );
          })}
        </div>
        <label>
          <input
            type="checkbox"
            name="showCursor"
            checked={showCursor}
            onChange={(e) => setShowCursor(e.target.checked)}
          />
          {t("showCursor")}
        </label>
        <label>
          <input
            type="checkbox"
            name="enableAudio"
            checked={enableAudio}
            onChange={(e) => setEnableAudio(e.target.checked)}
          />
          {t("enableAudio")}
        </label>
        {noChoice && (
          <p role="alert" className="form-error">
            {t("chooseScreen")}
          </p>
        )}
        <button type="submit" disabled={adding}>
          {t(adding ? "adding" : "shareScreen")}
        </button>
      </form>
    </Dialog>
  );
}
