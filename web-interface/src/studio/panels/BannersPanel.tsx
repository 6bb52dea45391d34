// Banners and tickers: add and edit their text, put one on air in the active
// scene (a click on the one on air takes it off), delete, and drag to reorder.
// Banner texts are shown as text, never as markup.
import { useMemo, useState } from "react";
import { createSelector } from "@reduxjs/toolkit";
import { useAppSelector } from "../../context";
import type { RootState } from "../../store";
import { sameEntriesResult, selectActiveSceneChildren, selectActiveSceneId } from "../../store/studioView";
import { bannerList, reorder } from "../reorder";
import { Switch, useDragReorder, usePanelCommands } from "../../components/controls";
import { activeBannerArgs, bannerArgs } from "./sidePanelArgs";
import { bannersOf, onAir, type Banner } from "../../model/studioModel";
import { limits } from "../../components/values";

// The same list while an event leaves the banners as they were.
const selectBanners = createSelector([(s: RootState) => s.studio.state?.banners], bannersOf, sameEntriesResult);
// The banners on air in the active scene, as one text that stays equal while they do.
const selectOnAirKey = createSelector([selectActiveSceneChildren, selectBanners], (children, banners) =>
  [...onAir(children, banners)].sort().join("\n"),
);

export function BannersPanel() {
  const { runtime, send, notify, t } = usePanelCommands();
  const hasStudio = useAppSelector((s) => s.studio.state !== null);
  const sceneId = useAppSelector(selectActiveSceneId);
  const banners = useAppSelector(selectBanners);
  const onAirKey = useAppSelector(selectOnAirKey);
  const shown = useMemo(() => new Set(onAirKey ? onAirKey.split("\n") : []), [onAirKey]);
  const [editing, setEditing] = useState<Banner | "new" | null>(null);

  const toggle = (banner: Banner) => {
    if (!sceneId) return;
    void send("set_active_banner", activeBannerArgs(banner, shown.has(banner.id), sceneId), t("unknownError"));
  };
  const remove = async (banner: Banner) => {
    // One on air is taken off first, so the scene never shows a removed banner.
    if (shown.has(banner.id) && sceneId) {
      if (!(await send("set_active_banner", activeBannerArgs(banner, true, sceneId), t("unknownError")))) return;
    }
    await send("remove_banner", { id: banner.id }, t("unknownError"));
  };
  // A drag that began on a list since changed may name a place that is gone.
  const move = (from: number, to: number) =>
    banners[from] &&
    reorder(bannerList(runtime.invoker.invoke, banners), banners[from].id, to).catch(() => notify(t("unknownError")));
  const dragProps = useDragReorder(move);

  return (
    <section className="panel banners-panel" data-testid="banners-panel" aria-label={t("banners")}>
      <h2>{t("banners")}</h2>
      <ol className="banner-list">
        {banners.map((banner, index) => (
          <li
            key={banner.id}
            data-testid="banner"
            data-on-air={shown.has(banner.id) ? "true" : "false"}
            className={shown.has(banner.id) ? "banner on-air" : "banner"}
            {...dragProps(index)}
          >
            <button className="banner-content" aria-pressed={shown.has(banner.id)} onClick={() => toggle(banner)}>
              {banner.bannerType === "ticker" && <span className="badge">{t("ticker")}</span>}
              <span>{banner.content}</span>
            </button>
            <button aria-label={t("editBanner")} onClick={() => setEditing(banner)}>
              ✎
            </button>
            <button aria-label={t("deleteBanner")} onClick={() => void remove(banner)}>
              ×
            </button>
          </li>
        ))}
      </ol>
      {editing ? (
        <BannerForm banner={editing === "new" ? null : editing} onDone={() => setEditing(null)} />
      ) : (
        <button disabled={!hasStudio} onClick={() => setEditing("new")}>
          {t("addBanner")}
        </button>
      )}
    </section>
  );
}

function BannerForm({ banner, onDone }: { banner: Banner | null; onDone: () => void }) {
  const { runtime, t } = usePanelCommands();
  const [content, setContent] = useState(banner?.content ?? "");
  const [ticker, setTicker] = useState(banner?.bannerType === "ticker");
  const [error, setError] = useState<string | null>(null);
  const submit = async (event: React.FormEvent) => {
    event.preventDefault();
    const checked = bannerArgs(content, ticker);
    if (!checked.ok) return setError(t(checked.reason, checked.values ?? {}));
    try {
      if (banner) await runtime.invoker.invoke("update_banner", { id: banner.id, ...checked.value });
      else await runtime.invoker.invoke("add_banner", checked.value);
      onDone();
    } catch {
      setError(t("unknownError"));
    }
  };
  return (
    <form className="banner-form" onSubmit={submit}>
      <textarea
        name="bannerContent"
        aria-label={t("bannerText")}
        value={content}
        maxLength={limits.bannerContent}
        onChange={(e) => (setContent(e.target.value), setError(null))}
      />
      <Switch label={t("scrollingTicker")} checked={ticker} onChange={setTicker} />
      {error && (
        <p className="field-error" role="alert">
          {error}
        </p>
      )}
      <button type="submit">{t(banner ? "save" : "add")}</button>
      <button type="button" onClick={onDone}>
        {t("common:cancel")}
      </button>
    </form>
  );
}
