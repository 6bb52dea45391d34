import { useEffect, useState } from "react";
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

export function Recordings() {
  const { t } = useTranslation("studio");
  return (
    <main className="list-screen">
      <TitleBar kind="studio" />
      <h1>{t("recordings")}</h1>
      <p className="muted">{t("emptyList")}</p>
    </main>
  );
}
