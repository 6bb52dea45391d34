// The scene list and the active scene's sources, each subscribed to its own
// memoised list: a studio event renders the list it changed and nothing
// around it.
import { memo } from "react";
import { useTranslation } from "react-i18next";
import { useAppSelector } from "../context";
import { selectActiveSceneNodes, selectScenes } from "../store/studioView";

export const SceneList = memo(function SceneList() {
  const { t } = useTranslation("studio");
  const scenes = useAppSelector(selectScenes);
  return scenes.length === 0 ? <p className="muted">{t("noScenes")}</p> : <ul>{scenes.map((s) => <li key={s.id}>{s.name}</li>)}</ul>;
});

export const SourceList = memo(function SourceList() {
  const nodes = useAppSelector(selectActiveSceneNodes);
  return <ul>{nodes.map((n) => <li key={n.nodeId}>{n.name}</li>)}</ul>;
});
