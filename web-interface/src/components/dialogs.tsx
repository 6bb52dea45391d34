// The dialogs of the studio's sources, guests and streams, each opened
// through "modal_event" with the data it works on in its props.
import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { useAppSelector, useRuntime } from "../context";
import { platformNames } from "../service/api";
import { websiteUrl } from "../service/config";
import { randomId } from "../service/socket";
import { parts } from "../store";
import { AddDeviceEntries } from "./addSources/AddDeviceEntries";
import { AddFileEntries } from "./addSources/AddFileEntries";
import { AddSourceEntries } from "./addSources/AddSourceEntries";
import { audioConstraintsOf, switchFailure, videoConstraintsOf } from "./addSources/deviceEntries";
import { guestsOutsideScene } from "../model/studioModel";
import { Dialog, openModal, type ModalProps } from "./DialogFrame";

type DialogProps = { props: ModalProps; onClose: () => void };
const text = (value: unknown) => (typeof value === "string" ? value : "");

// Runs a dialog's call; a failure shows its own notice and keeps the dialog open.
function useAction(onClose: () => void) {
  const runtime = useRuntime();
  return async (call: () => Promise<unknown>, failure: string) => {
    try {
      await call();
      onClose();
    } catch {
      runtime.store.dispatch(parts.toasts.actions.added({ name: "error", message: failure }));
    }
  };
}

// Renames a source (`target` "source") or a node.
export function RenameDialog({ props, onClose }: DialogProps) {
  const { t } = useTranslation("studio");
  const runtime = useRuntime();
  const act = useAction(onClose);
  const [name, setName] = useState(text(props.name));
  const command = props.target === "source" ? "set_source_name" : "set_node_name";
  const submit = (event: React.FormEvent) => {
    event.preventDefault();
    if (!name.trim()) return;
    void act(() => runtime.invoker.invoke(command, { id: text(props.id), name: name.trim() }), t("failedRename"));
  };
  return (
    <Dialog title={t(props.target === "source" ? "renameSource" : "renameNode")} onClose={onClose}>
      <form onSubmit={submit}>
        <label>
          {t("name")}
          <input name="name" value={name} maxLength={100} onChange={(e) => setName(e.target.value)} />
        </label>
        <button type="submit" disabled={!name.trim()}>
          {t("save")}
        </button>
      </form>
    </Dialog>
  );
}

export function RenameGuestDialog({ props, onClose }: DialogProps) {
  const { t } = useTranslation("studio");
  const runtime = useRuntime();
  const act = useAction(onClose);
  const [name, setName] = useState(text(props.name));
  const [headline, setHeadline] = useState(text(props.headline));
  const submit = (event: React.FormEvent) => {
    event.preventDefault();
    if (!name.trim()) return;
    void act(
      () =>
        runtime.invoker.invoke("rename_client", {
          clientId: text(props.clientId),
          name: name.trim(),
          headline: headline.trim(),
        }),
      t("failedRename"),
    );
  };
  return (
    <Dialog title={t("renameGuest")} onClose={onClose}>
      <form onSubmit={submit}>
        <label>
          {t("name")}
          <input name="name" value={name} maxLength={100} onChange={(e) => setName(e.target.value)} />
        </label>
        <label>
          {t("headline")}
          <input name="headline" value={headline} maxLength={100} onChange={(e) => setHeadline(e.target.value)} />
        </label>
        <button type="submit" disabled={!name.trim()}>
          {t("save")}
        </button>
      </form>
    </Dialog>
  );
}

// The link a guest joins with: the studio's guest link, narrowed to one
// guest when the link is unique.
export function guestLink(website: string, guestLinkId: string, linkId: string | null) {
  const url = new URL(`/studio/${encodeURIComponent(guestLinkId)}`, `${website}/`);
  if (linkId) url.searchParams.set("id", linkId);
  return url.toString();
}

// The default name of the n-th placeholder (from 1): "Guest", then "Guest (2)", ...
export const placeholderName = (t: (key: string, values?: Record<string, unknown>) => string, n: number) =>
  n <= 1 ? t("guest") : t("guestNumbered", { number: n });

export function InviteGuestDialog({ props, onClose }: DialogProps) {
  const { t } = useTranslation("studio");
  const runtime = useRuntime();
  const act = useAction(onClose);
  const studios = useAppSelector((s) => s.studios);
  const sources = useAppSelector((s) => (s.studio.state?.graph.sources ?? {}) as Record<string, { type?: string }>);
  const guestLinkId = studios.value.find((s) => s.id === studios.selectedId)?.guestLinkId ?? "";
  const [name, setName] = useState("");
  const [headline, setHeadline] = useState("");
  const [unique, setUnique] = useState(false);
  const [linkId] = useState(() => randomId());
  const link = guestLinkId ? guestLink(websiteUrl(), guestLinkId, unique ? linkId : null) : "";
  const placeholders = Object.values(sources).filter((s) => s.type === "placeholder").length;
  const sceneId = text(props.sceneId);
  const studio = useAppSelector((s) => s.studio.state);
  const ownClientId = useAppSelector((s) => s.config.clientKeys?.clientId ?? null);
  const existing = useMemo(
    () => guestsOutsideScene(studio?.clients, studio?.graph, ownClientId, sceneId),
    [studio, ownClientId, sceneId],
  );
  // The same guest shown in one more scene: a node of the source it already has.
  const place = (sourceId: string) =>
    void act(() => runtime.invoker.invoke("add_graphics_node", { sourceId, sceneId }), t("failedAddGuestToScene"));
  const copy = () =>
    runtime.transport
      .invoke("plugin:clipboard-manager|write_text", { text: link })
      .catch((error) => console.error("Copy link", error));
  const submit = (event: React.FormEvent) => {
    event.preventDefault();
    const args = {
      name: name.trim() || placeholderName((key, values) => t(key, values ?? {}), placeholders + 1),
      headline: headline.trim() || null,
      assigned: unique,
      linkId,
      sceneId: text(props.sceneId),
      prevSourceId: null,
    };
    void act(() => runtime.invoker.invoke("add_placeholder_source", args), t("failedAddGuest"));
  };
  return (
    <Dialog title={t("inviteGuest")} onClose={onClose}>
      {existing.length > 0 && (
        <section aria-label={t("studioGuests")}>
          <h3>{t("studioGuests")}</h3>
          {existing.map((guest) => (
            <button key={guest.sourceId} type="button" onClick={() => place(guest.sourceId)}>
              {t("addGuestToScene", { name: guest.name })}
            </button>
          ))}
        </section>
      )}
      <form onSubmit={submit}>
        <label>
          {t("name")}
          <input
            name="name"
            value={name}
            maxLength={100}
            placeholder={placeholderName((key, values) => t(key, values ?? {}), placeholders + 1)}
            onChange={(e) => setName(e.target.value)}
          />
        </label>
        <label>
          {t("headline")}
          <input name="headline" value={headline} maxLength={100} onChange={(e) => setHeadline(e.target.value)} />
        </label>
        <label>
          <input type="checkbox" name="unique" checked={unique} onChange={(e) => setUnique(e.target.checked)} />
          {t("uniqueLink")}
        </label>
        <output data-testid="guest-link">{link}</output>
        <button type="button" disabled={!link} onClick={copy}>
          {t("copyLink")}
        </button>
        <button type="submit" disabled={!props.sceneId}>
          {t("add")}
        </button>
      </form>
    </Dialog>
  );
}

// Another capture device for a camera or microphone node, in this node's
// scene only or in every scene that shows the source.
export function SwitchDeviceDialog({ props, onClose }: DialogProps) {
  const { t } = useTranslation("studio");
  const runtime = useRuntime();
  const camera = props.deviceType !== "mic";
  const devices = useAppSelector((s) => s.devices.list).filter(
    (d) => d.type === (camera ? "videoSource" : "audioSource"),
  );
  const [chosen, setChosen] = useState(devices[0]?.id ?? "");
  const [busy, setBusy] = useState(false);
  const apply = async (allScenes: boolean) => {
    const device = devices.find((d) => d.id === chosen);
    if (!device) return;
    const nodeId = text(props.nodeId);
    const call =
      "videoCaps" in device
        ? runtime.invoker.invoke("switch_node_camera", {
            device: {
              deviceName: device.name,
              videoConstraints: videoConstraintsOf(device) ?? { width: 1280, height: 720, framerate: 30 },
            },
            nodeId,
            allScenes,
          })
        : runtime.invoker.invoke("switch_node_microphone", {
            device: {
              deviceName: device.name,
              audioConstraints: audioConstraintsOf(device) ?? { channels: 2, sampleRate: 48000 },
            },
            nodeId,
            allScenes,
          });
    setBusy(true);
    try {
      await call;
      onClose();
    } catch (error) {
      const failure = switchFailure(camera ? "camera" : "mic", error);
      const message = "key" in failure ? t(failure.key) : failure.message;
      runtime.store.dispatch(parts.toasts.actions.added({ name: "error", message }));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title={t(camera ? "switchCamera" : "switchMicrophone")} onClose={onClose}>
      {devices.length === 0 ? (
        <p className="muted">{t("noDevices")}</p>
      ) : (
        <select name="device" aria-label={t("device")} value={chosen} onChange={(e) => setChosen(e.target.value)}>
          {devices.map((d) => (
            <option key={d.id} value={d.id}>
              {d.name}
            </option>
          ))}
        </select>
      )}
      <p>{t("applyAllScenes")}</p>
      <button disabled={devices.length === 0 || busy} onClick={() => void apply(false)}>
        {t("thisSourceOnly")}
      </button>
      <button disabled={devices.length === 0 || busy} onClick={() => void apply(true)}>
        {t("acrossAllScenes")}
      </button>
    </Dialog>
  );
}

export function DeleteDestinationDialog({ props, onClose }: DialogProps) {
  const { t } = useTranslation("destinations");
  const runtime = useRuntime();
  const act = useAction(onClose);
  const destination = useAppSelector((s) => s.destinations.list.find((d) => d.id === props.destinationId));
  const [alsoUpcoming, setAlsoUpcoming] = useState(false);
  if (!destination) return null;
  const platform = platformNames[destination.platform] ?? destination.platform;
  const remove = () =>
    act(async () => {
      try {
        await runtime.api.deleteDestination(destination.id, alsoUpcoming);
      } catch (error) {
        console.error("Delete destination", error);
        throw error;
      }
      runtime.store.dispatch(parts.destinations.actions.deleted(destination.id));
    }, t("deleteFailed"));
  return (
    <Dialog title={t("deleteTitle")} onClose={onClose}>
      <p>{t("deleteQuestion", { platform })}</p>
      <p className="destination-name">{destination.displayName}</p>
      <label>
        <input type="checkbox" checked={alsoUpcoming} onChange={(e) => setAlsoUpcoming(e.target.checked)} />
        {t("deleteUpcoming", { platform })}
      </label>
      <button onClick={remove}>{t("delete")}</button>
      <button onClick={onClose}>{t("common:cancel")}</button>
    </Dialog>
  );
}

// The add-source menu: each entry opens its own dialog.
export function AddSourceMenu({ props, onClose }: DialogProps) {
  const { t } = useTranslation("studio");
  const runtime = useRuntime();
  const then = (next: ModalProps) => () => {
    onClose();
    void openModal(runtime, next);
  };
  return (
    <Dialog title={t("addSource")} onClose={onClose}>
      <div role="menu" className="add-source-menu">
        <AddDeviceEntries onDone={onClose} />
        <button role="menuitem" onClick={then({ kind: "inviteGuest", sceneId: props.sceneId })}>
          {t("guestEntry")}
        </button>
        <button role="menuitem" onClick={then({ kind: "addScreenShareSource" })}>
          {t("screenEntry")}
        </button>
        <button role="menuitem" onClick={then({ kind: "addBrowserSource" })}>
          {t("browserEntry")}
        </button>
        <AddFileEntries onDone={onClose} />
        <AddSourceEntries onDone={onClose} />
      </div>
    </Dialog>
  );
}
