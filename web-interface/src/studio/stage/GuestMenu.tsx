// The guest assignment menu of a camera or placeholder slot in a scene that
// is not dynamic: put another guest in the slot, a new placeholder, copy the
// slot's guest link, or take the guest out.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useAppSelector, useRuntime } from "../../context";
import { guestLink, placeholderName } from "../../components/dialogs";
import { websiteUrl } from "../../service/config";
import { randomId } from "../../service/socket";
import { parts } from "../../store";
import type { Point } from "./geometry";
import { guestChoices, isShownIn, staticScenesShowing } from "./guests";
import type { StageEntry } from "./stageNodes";
import type { ArgsOf, CommandName } from "../../ipc/commands";

type Step = { kind: "menu" } | { kind: "choose" } | { kind: "askSwap"; nextSourceId: string } | { kind: "askUnassign" };

export function GuestMenu({ entry, at, onClose }: { entry: StageEntry; at: Point; onClose: () => void }) {
  const { t } = useTranslation("studio");
  const runtime = useRuntime();
  const state = useAppSelector((s) => s.studio.state);
  const clientId = useAppSelector((s) => s.config.clientKeys?.clientId ?? null);
  const studios = useAppSelector((s) => s.studios);
  const [step, setStep] = useState<Step>({ kind: "menu" });
  if (!state) return null;
  const graph = state.graph;
  const sceneId = state.settings.activeSceneId;
  const sources = (graph.sources ?? {}) as Record<
    string,
    { type?: string; linkId?: string; assigned?: boolean; clientId?: string }
  >;
  const slot = sources[entry.sourceId];
  // Asked only when the slot's source sits in more than one static scene.
  const asks = staticScenesShowing(graph, entry.sourceId) > 1;

  const run = async <C extends CommandName>(command: C, args: ArgsOf<C>, failure: string) => {
    onClose();
    try {
      await runtime.invoker.invoke(command, args);
    } catch {
      runtime.store.dispatch(parts.toasts.actions.added({ name: "error", message: t(failure) }));
    }
  };
  const assign = (nextSourceId: string, swap: boolean, scene: string | null) =>
    run("assign_source", { prevSourceId: entry.sourceId, nextSourceId, swap, sceneId: scene }, "failedAssignGuest");
  const unassign = (scene: string | null) =>
    run("unassign_source", { id: entry.sourceId, sceneId: scene }, "failedUnassignGuest");
  const choose = (nextSourceId: string) => {
    if (!isShownIn(graph, sceneId, nextSourceId)) return void assign(nextSourceId, false, sceneId);
    if (asks) setStep({ kind: "askSwap", nextSourceId });
    else void assign(nextSourceId, true, sceneId);
  };
  const newGuest = () => {
    const placeholders = Object.values(sources).filter((s) => s.type === "placeholder").length;
    const name = placeholderName((key, values) => t(key, values ?? {}), placeholders + 1);
    void run(
      "assign_source_to_new_placeholder",
      { prevSourceId: entry.sourceId, name, headline: null, linkId: randomId(), sceneId },
      "failedAssignGuest",
    );
  };
  const copyLink = () => {
    onClose();
    const guestLinkId = studios.value.find((s) => s.id === studios.selectedId)?.guestLinkId;
    if (!guestLinkId) return;
    const text = guestLink(websiteUrl(), guestLinkId, slot?.assigned && slot.linkId ? slot.linkId : null);
    runtime.transport
      .invoke("plugin:clipboard-manager|write_text", { text })
      .catch((error) => console.error("Copy link", error));
  };
  const item = (label: string, act: () => void, disabled = false) => (
    <button key={label} role="menuitem" disabled={disabled} onClick={act}>
      {label}
    </button>
  );
  const choices = guestChoices(graph, clientId, entry.sourceId);
  const isGuest = entry.sourceType === "devices" && slot?.clientId !== clientId;
  return (
    <div
      className="stage-menu"
      role="menu"
      aria-label={t("guestMenu")}
      style={{ left: at.x, top: at.y }}
      onPointerDown={(event) => event.stopPropagation()}
    >
      {step.kind === "menu" && [
        item(t("assignGuest"), () => setStep({ kind: "choose" }), choices.length === 0),
        item(t("assignNewGuest"), newGuest),
        entry.sourceType === "placeholder" && item(t("copyGuestLink"), copyLink),
        isGuest && item(t("unassignGuest"), () => (asks ? setStep({ kind: "askUnassign" }) : void unassign(sceneId))),
      ]}
      {step.kind === "choose" && choices.map((guest) => item(guest.name || guest.id, () => choose(guest.id)))}
      {step.kind === "askSwap" && [
        item(t("swapAllScenes"), () => void assign(step.nextSourceId, true, null)),
        item(t("swapThisScene"), () => void assign(step.nextSourceId, true, sceneId)),
      ]}
      {step.kind === "askUnassign" && [
        item(t("unassignAllScenes"), () => void unassign(null)),
        item(t("unassignThisScene"), () => void unassign(sceneId)),
      ]}
    </div>
  );
}
