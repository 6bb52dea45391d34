// Deleting a stream, and with its feeds what they made on each platform
// when the user asks.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useAppSelector, useRuntime } from "../../context";
import { deletableOnPlatform, deleteStream } from "../../live/setup";
import { castTitle } from "../../live/streams";
import { liveOf } from "../../live/wiring";
import { platformNames } from "../../service/api";
import { parts } from "../../store";
import { Dialog, type ModalProps } from "../DialogFrame";

export function DeleteStreamDialog({ props, onClose }: { props: ModalProps; onClose: () => void }) {
  const { t } = useTranslation("broadcastModal");
  const runtime = useRuntime();
  const cast = useAppSelector((s) => s.casts.list.find((c) => c.id === props.castId));
  const [onPlatform, setOnPlatform] = useState<Record<string, boolean>>({});
  const [deleted, setDeleted] = useState<string[]>([]);
  const [failed, setFailed] = useState<Record<string, boolean>>({});
  const [castFailed, setCastFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  if (!cast) return null;
  const remove = async () => {
    setBusy(true);
    setCastFailed(false);
    try {
      const outcome = await deleteStream(
        liveOf(runtime).streams,
        runtime.api.deleteCast,
        cast,
        (feed) => onPlatform[feed.id] ?? true,
        console,
        (id) => setDeleted((list) => [...list, id]),
      );
      setFailed(Object.fromEntries(Object.keys(outcome.feedErrors).map((id) => [id, true])));
      if (outcome.castDeleted) {
        runtime.store.dispatch(parts.casts.actions.deleted(cast.id));
        onClose();
      }
    } catch {
      setCastFailed(true);
    } finally {
      setBusy(false);
    }
  };
  const feeds = cast.feeds ?? [];
  return (
    <Dialog title={t("deleteStream")} onClose={onClose}>
      <p>{t("deleteStreamQuestion", { streamTitle: castTitle(cast) ?? t("noTitle") })}</p>
      {feeds.length > 0 && <p>{t("deleteOnEachDestination")}</p>}
      <ul>
        {feeds.map((feed) => {
          const platformName = platformNames[feed.platform] ?? feed.platform;
          return (
            <li key={feed.id}>
              {deletableOnPlatform(feed) ? (
                <label>
                  <input
                    type="checkbox"
                    checked={onPlatform[feed.id] ?? true}
                    onChange={(e) => setOnPlatform({ ...onPlatform, [feed.id]: e.target.checked })}
                  />
                  {t("deleteOnPlatform", { platformName })}
                </label>
              ) : (
                <span>{t("nothingToDeleteOn", { platformName })}</span>
              )}
              {deleted.includes(feed.id) && <span> {t("deleted")}</span>}
              {failed[feed.id] && <span className="form-error"> {t("statusError_server")}</span>}
            </li>
          );
        })}
      </ul>
      {castFailed && (
        <p className="form-error" role="alert">
          {t("statusError_server")}
        </p>
      )}
      <button onClick={remove} disabled={busy}>
        {t("delete")}
      </button>
      <button onClick={onClose}>{t("common:cancel")}</button>
    </Dialog>
  );
}
