import { useEffect, useState } from "react";
import { array, faultLines, integer, nullable, object, string, type FormType } from "../ipc/forms";
import { parts } from "../store";
import { useTranslation } from "react-i18next";
import { useAppSelector, useRuntime } from "../context";
import { TitleBar } from "../components/chrome";
import type { Cast } from "../store/parts";

// Upcoming or ended streams of the team.
export function Casts({ ended }: { ended: boolean }) {
  const { t } = useTranslation("studio");
  const runtime = useRuntime();
  const teamId = useAppSelector((s) => s.team.value?.id);
  const [casts, setCasts] = useState<Cast[]>([]);
  useEffect(() => {
    if (!teamId) return;
    runtime.api.casts(teamId, ended).then(
      (answer) => setCasts(answer.casts),
      (error) => console.error(ended ? "Fetch ended casts" : "Fetch casts", error),
    );
  }, [runtime, teamId, ended]);
  return (
    <main className="list-screen">
      <TitleBar kind="studio" />
      <h1>{t(ended ? "streamHistory" : "schedule")}</h1>
      {casts.length === 0 ? <p className="muted">{t("emptyList")}</p> : <ul>{casts.map((c) => <li key={c.id}>{String(c.title ?? c.id)}</li>)}</ul>}
    </main>
  );
}

const recordingRows = array(object({ id: string, title: nullable(string), file_path: string, duration_ms: integer, ended_at: integer }));
const kDatabase = "sqlite:app.db";

// Local recordings of the team, newest first, from the program's database.
export function Recordings() {
  const { t } = useTranslation("studio");
  const runtime = useRuntime();
  const teamId = useAppSelector((s) => s.team.value?.id);
  const recordings = useAppSelector((s) => s.recordings.list);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (!teamId) return;
    (async () => {
      await runtime.transport.invoke("plugin:sql|load", { db: kDatabase });
      const rows = await runtime.transport.invoke("plugin:sql|select", {
        db: kDatabase,
        query: "SELECT id, title, file_path, duration_ms, ended_at FROM recordings WHERE team_id = $1 ORDER BY ended_at DESC",
        values: [teamId],
      });
      const faults = recordingRows.check(rows);
      if (faults.length > 0) throw new Error(faultLines(faults).join("\n"));
      const list = (rows as FormType<typeof recordingRows>).map((r) => ({ id: r.id, path: r.file_path, createdAt: r.ended_at, title: r.title, durationMs: r.duration_ms }));
      runtime.store.dispatch(parts.recordings.actions.loaded(list));
    })().catch((error) => {
      console.error("Load recordings", error);
      setFailed(true);
    });
  }, [runtime, teamId]);
  const reveal = (path: string) => runtime.transport.invoke("plugin:opener|reveal_item_in_dir", { path }).catch((error) => console.error("Show recording", error));
  return (
    <main className="list-screen">
      <TitleBar kind="studio" />
      <h1>{t("recordings")}</h1>
      {failed && <p className="form-error">{t("recordingsUnavailable")}</p>}
      {!failed && recordings.length === 0 && <p className="muted">{t("emptyList")}</p>}
      <ul>
        {recordings.map((r) => (
          <li key={r.id} data-testid="recording">
            <button onClick={() => reveal(r.path)}>{r.title || r.path}</button>
          </li>
        ))}
      </ul>
    </main>
  );
}
