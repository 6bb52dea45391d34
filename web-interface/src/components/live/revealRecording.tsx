// "View recording": the recording's folder in the file manager. Where the
// desktop has no file manager the page says so, with the file's path to
// copy, as sign-in does for a missing browser.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useRuntime } from "../../context";

export function useRevealRecording() {
  const { t } = useTranslation("broadcastModal");
  const runtime = useRuntime();
  const [unopened, setUnopened] = useState<string | null>(null);
  const reveal = (path: string) => {
    setUnopened(null);
    runtime.transport.invoke("plugin:opener|reveal_item_in_dir", { path }).catch((error) => {
      console.error("Error revealing recording in folder", error);
      setUnopened(path);
    });
  };
  const copy = (text: string) =>
    runtime.transport
      .invoke("plugin:clipboard-manager|write_text", { text })
      .catch((failure) => console.error("Copy the recording's path", failure));
  const notice = unopened && (
    <div className="reveal-failure" role="alert">
      <p>{t("noFileManager")}</p>
      <input readOnly aria-label={t("recordingPath")} value={unopened} onFocus={(e) => e.currentTarget.select()} />
      <div className="reveal-failure-actions">
        <button onClick={() => void copy(unopened)}>{t("copyPath")}</button>
        <button onClick={() => setUnopened(null)}>{t("dismiss")}</button>
      </div>
    </div>
  );
  return { reveal, notice };
}
