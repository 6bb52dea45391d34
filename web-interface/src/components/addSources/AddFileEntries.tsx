// The add-source menu's video-file and audio-file entries: the user picks one
// file and the core probes it; a file it cannot play is refused there.
import { addMediaFile, type MediaKind } from "./addSources";
import { usePanelCommands } from "../controls";

export function AddFileEntries({ onDone }: { onDone: () => void }) {
  const { runtime, notify, t } = usePanelCommands();
  const add = (kind: MediaKind) => async () => {
    onDone();
    await addMediaFile(kind, t(kind === "video" ? "videoFileEntry" : "audioFileEntry"), {
      pick: (options) => runtime.transport.invoke("plugin:dialog|open", options),
      add: (args) => runtime.invoker.invoke("add_file_source", args),
      failed: (key) => notify(t(key)),
    });
  };
  return (
    <>
      <button role="menuitem" onClick={add("video")}>
        {t("videoFileEntry")}
      </button>
      <button role="menuitem" onClick={add("audio")}>
        {t("audioFileEntry")}
      </button>
    </>
  );
}
