import { useEffect, useRef, useState } from "react";
import { parts } from "../store";
import { useTranslation } from "react-i18next";
import { useAppSelector, useRuntime } from "../context";
import { EmptyList } from "../components/EmptyList";
import { TitleBar } from "../components/chrome";
import { useRevealRecording } from "../components/live/revealRecording";
import { Schedule, StreamHistory } from "./Streams";
import {
  cursorOf,
  deleteRecording,
  durationText,
  firstPage,
  kFirstPageAfterChange,
  kFirstPageOnScreen,
  nextPage,
  sortRecordings,
  type RecordingSort,
} from "../live/recordingsDb";
import { shortDateTime } from "../live/streams";
import { liveOf } from "../live/wiring";

// Upcoming or ended streams of the team.
export function Casts({ ended }: { ended: boolean }) {
  return ended ? <StreamHistory /> : <Schedule />;
}

// Each attempt past the end says a little more.
const endTexts = ["thatsEverything", "forNow", "seriously"] as const;

// Local recordings of the team from the program's database, newest first,
// a page at a time as the list is scrolled.
export function Recordings() {
  const { t } = useTranslation(["studio", "broadcastModal"]);
  const runtime = useRuntime();
  const { sql } = liveOf(runtime);
  const teamId = useAppSelector((s) => s.team.value?.id);
  const { list, hasMore, loading, error } = useAppSelector((s) => s.recordings);
  const [sort, setSort] = useState<RecordingSort>({ by: "start", descending: true });
  const [pastEnd, setPastEnd] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const actions = parts.recordings.actions;

  const loadFirst = async (limit: number) => {
    if (!teamId) return;
    runtime.store.dispatch(actions.loading());
    try {
      runtime.store.dispatch(actions.firstPage(await firstPage(sql, teamId, limit)));
    } catch (failure) {
      console.error("Load recordings", failure);
      runtime.store.dispatch(actions.failed());
    }
  };
  // The first page is loaded again only for another team (loadFirst is made anew on each render).
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => void loadFirst(kFirstPageOnScreen), [runtime, teamId]);

  const loadMore = async () => {
    const last = runtime.store.getState().recordings.list.at(-1);
    if (!teamId || loading || !last) return;
    if (!hasMore) return setPastEnd((n) => Math.min(n + 1, endTexts.length - 1));
    runtime.store.dispatch(actions.loading());
    try {
      runtime.store.dispatch(actions.nextPage(await nextPage(sql, teamId, cursorOf(last))));
    } catch (failure) {
      console.error("Load recordings", failure);
      runtime.store.dispatch(actions.failed());
    }
  };
  const onScroll = () => {
    const element = box.current;
    if (element && element.scrollTop + element.clientHeight >= 0.9 * element.scrollHeight) void loadMore();
  };

  const { reveal, notice: revealNotice } = useRevealRecording();
  const remove = async (id: string, title: string) => {
    const confirmed = await runtime.transport
      .invoke("plugin:dialog|confirm", {
        message: t("broadcastModal:deleteRecordingQuestion", { title }),
        title: t("broadcastModal:deleteRecording"),
        kind: "warning",
      })
      .catch(() => false);
    if (confirmed !== true) return;
    try {
      await deleteRecording(sql, id, (path) => runtime.transport.invoke("plugin:fs|remove", { path }), console);
    } catch (failure) {
      console.error("Failed to delete recording", failure);
    }
    await loadFirst(kFirstPageAfterChange);
  };
  const header = (by: RecordingSort["by"], label: string) => (
    <th>
      <button
        onClick={() => setSort({ by, descending: sort.by === by ? !sort.descending : by === "start" })}
        aria-sort={sort.by === by ? (sort.descending ? "descending" : "ascending") : "none"}
      >
        {label}
      </button>
    </th>
  );

  return (
    <main className="list-screen">
      <TitleBar kind="studio" />
      <h1>{t("recordings")}</h1>
      {revealNotice}
      {error && <p className="form-error">{t("recordingsUnavailable")}</p>}
      {!error && !loading && list.length === 0 && <EmptyList text={t("emptyList")} />}
      <div className="recordings-table" ref={box} onScroll={onScroll}>
        <table>
          <thead>
            <tr>
              {header("title", t("broadcastModal:columnTitle"))}
              {header("start", t("broadcastModal:columnStart"))}
              {header("duration", t("broadcastModal:columnDuration"))}
              <th />
            </tr>
          </thead>
          <tbody>
            {sortRecordings(list, sort).map((r) => {
              const title = r.title || t("broadcastModal:untitledRecording");
              return (
                <tr key={r.id} data-testid="recording">
                  <td>
                    <span data-testid="recording-title">{title}</span>
                    <span className="recording-path" data-testid="recording-path" title={r.filePath}>
                      {r.filePath}
                    </span>
                  </td>
                  <td>{r.startedAt !== null ? shortDateTime(r.startedAt) : ""}</td>
                  <td>{durationText(r.durationMs)}</td>
                  <td>
                    <button onClick={() => reveal(r.filePath)}>{t("broadcastModal:viewRecording")}</button>
                    <button onClick={() => remove(r.id, title)}>{t("broadcastModal:delete")}</button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
        {list.length > 0 && !hasMore && (
          <p className="muted" data-testid="recordings-end" onClick={loadMore}>
            {t(`broadcastModal:${endTexts[pastEnd]}`)}
          </p>
        )}
      </div>
    </main>
  );
}
