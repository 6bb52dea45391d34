// The upcoming streams ("/schedule") and the ended ones with their local
// recordings ("/stream-history"), a page at a time by the service's cursor.
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { useAppNavigate } from "../navigation";
import { useAppSelector, useRuntime } from "../context";
import { EmptyList } from "../components/EmptyList";
import { TitleBar } from "../components/chrome";
import { openModal } from "../components/DialogFrame";
import { ViewLinks } from "../components/live/ViewOnPlatform";
import { recordingsOfCasts } from "../live/recordingsDb";
import { castTitle, selectedCast, shortDateTime, sortFeeds, timeOf, upcomingCasts } from "../live/streams";
import { liveOf } from "../live/wiring";
import { platformNames } from "../service/api";
import { parts } from "../store";
import type { Cast } from "../model/records";
import type { Recording } from "../store/recordings";

const kFirstPage = 30;
const kLaterPage = 10;
const kAvatars = 3;

function useCastPages(ended: boolean, onPage: (casts: Cast[]) => void) {
  const runtime = useRuntime();
  const teamId = useAppSelector((s) => s.team.value?.id);
  const [cursor, setCursor] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const load = useCallback(
    async (after: string | null) => {
      if (!teamId) return;
      setLoading(true);
      try {
        const answer = await runtime.api.casts(teamId, ended, after ?? undefined, after ? kLaterPage : kFirstPage);
        onPage(answer.casts);
        setCursor(answer.nextCursor);
      } catch (error) {
        console.error(ended ? "Fetch ended casts" : "Fetch casts", error);
      } finally {
        setLoading(false);
      }
    },
    [runtime, teamId, ended, onPage],
  );
  useEffect(() => void load(null), [load]);
  return { more: cursor !== null, loading, loadMore: () => cursor && load(cursor) };
}

function Destinations({ cast }: { cast: Cast }) {
  const destinations = useAppSelector((s) => s.destinations.list);
  const feeds = sortFeeds(cast.feeds ?? [], destinations);
  return (
    <span className="cast-destinations">
      {feeds.slice(0, kAvatars).map((f) => (
        <span
          key={f.id}
          className="destination-avatar"
          title={destinations.find((d) => d.id === f.destinationId)?.displayName}
        >
          {(platformNames[f.platform] ?? f.platform).slice(0, 1)}
        </span>
      ))}
      {feeds.length > kAvatars && <span>+{feeds.length - kAvatars}</span>}
    </span>
  );
}

export function Schedule() {
  const { t } = useTranslation("broadcastModal");
  const runtime = useRuntime();
  const navigate = useAppNavigate();
  const team = useAppSelector((s) => s.team.value);
  const casts = useAppSelector((s) => s.casts.list);
  const selected = selectedCast(casts, team?.selectedCastId);
  const onPage = useCallback(
    (page: Cast[]) => page.forEach((c) => runtime.store.dispatch(parts.casts.actions.updated(c))),
    [runtime],
  );
  const { more, loading, loadMore } = useCastPages(false, onPage);
  const live = selected?.status === "live";
  const upcoming = upcomingCasts(casts);
  const select = async (castId: string) => {
    if (!team || live) return;
    try {
      runtime.store.dispatch(parts.team.actions.updated(await runtime.api.setSelectedCast(team.id, castId)));
      navigate("/studio");
    } catch (error) {
      console.error("Set selected cast id", error);
      runtime.store.dispatch(parts.toasts.actions.added({ name: "error", message: t("failedSelectStream") }));
    }
  };
  return (
    <main className="list-screen">
      <TitleBar kind="studio" />
      <h1>{t("studio:schedule")}</h1>
      {live && <p className="notice">{t("cantChangeWhileLive")}</p>}
      {upcoming.length === 0 && !loading && (
        <EmptyList text={t("nothingScheduled")}>
          <button onClick={() => openModal(runtime, { kind: "streamSetup" })}>{t("createLivestream")}</button>
        </EmptyList>
      )}
      <ul>
        {upcoming.map((cast) => {
          const scheduledAt = timeOf(cast.scheduledStartTime);
          const createdAt = timeOf(cast.createdAt);
          return (
            <li key={cast.id} data-testid="upcoming-cast">
              <span className="cast-title">{castTitle(cast) ?? t("noTitle")}</span>
              <Destinations cast={cast} />
              {createdAt !== null && <span>{shortDateTime(createdAt)}</span>}
              <span>{scheduledAt !== null ? shortDateTime(scheduledAt) : t("notScheduled")}</span>
              {cast.id === selected?.id ? (
                <span className="selected">{t("selected")}</span>
              ) : (
                <button disabled={live} onClick={() => select(cast.id)}>
                  {t("selectStream")}
                </button>
              )}
              <span role="menu">
                <button role="menuitem" onClick={() => openModal(runtime, { kind: "streamSetup", castId: cast.id })}>
                  {t("edit")}
                </button>
                <ViewLinks cast={cast} />
                <button
                  role="menuitem"
                  onClick={() =>
                    openModal(runtime, { kind: "deleteStream", castId: cast.id, title: castTitle(cast) ?? "" })
                  }
                >
                  {t("deleteStream")}
                </button>
              </span>
            </li>
          );
        })}
      </ul>
      {more && (
        <button disabled={loading} onClick={loadMore}>
          {t("loadMore")}
        </button>
      )}
    </main>
  );
}

export function StreamHistory() {
  const { t } = useTranslation("broadcastModal");
  const runtime = useRuntime();
  const [ended, setEnded] = useState<Cast[]>([]);
  const [recordings, setRecordings] = useState<Recording[]>([]);
  // Each page's recordings are attached once.
  const onPage = useCallback(
    (page: Cast[]) => {
      setEnded((list) => [...list, ...page.filter((c) => !list.some((known) => known.id === c.id))]);
      recordingsOfCasts(
        liveOf(runtime).sql,
        page.map((c) => c.id),
      ).then(
        (rows) => setRecordings((list) => [...list, ...rows.filter((r) => !list.some((known) => known.id === r.id))]),
        (error) => console.error("Load recordings", error),
      );
    },
    [runtime],
  );
  const { more, loading, loadMore } = useCastPages(true, onPage);
  const reveal = (path: string) =>
    runtime.transport
      .invoke("plugin:opener|reveal_item_in_dir", { path })
      .catch((error) => console.error("Error revealing recording in folder", error));
  return (
    <main className="list-screen">
      <TitleBar kind="studio" />
      <h1>{t("studio:streamHistory")}</h1>
      {ended.length === 0 && !loading && <EmptyList text={t("noEndedStreams")} />}
      <ul>
        {ended.map((cast) => {
          const endedAt = timeOf(cast.endTime);
          return (
            <li key={cast.id} data-testid="ended-cast">
              <span className="cast-title">{castTitle(cast) ?? t("noTitle")}</span>
              <Destinations cast={cast} />
              {endedAt !== null && <span>{shortDateTime(endedAt)}</span>}
              <ViewLinks cast={cast} />
              {recordings
                .filter((r) => r.castId === cast.id)
                .map((r) => (
                  <button key={r.id} onClick={() => reveal(r.filePath)}>
                    {t("viewRecording")}
                  </button>
                ))}
            </li>
          );
        })}
      </ul>
      {more && (
        <button disabled={loading} onClick={loadMore}>
          {t("loadMore")}
        </button>
      )}
    </main>
  );
}
