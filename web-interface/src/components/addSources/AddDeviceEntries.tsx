// The add-source menu's "Host", "Extra Cameras" and "Extra Mics" entries:
// the host's own default camera and microphone, or one more camera or
// microphone chosen from the device list.
import { useState } from "react";
import { useAppSelector } from "../../context";
import type { Device } from "../../ipc/schemas";
import { usePanelCommands } from "../controls";
import { selectActiveSceneId } from "../../store/studioView";
import {
  canAddHost,
  deviceChoices,
  deviceFailureKey,
  extraDeviceEntry,
  ownCamerasInScene,
  ownMicrophones,
} from "./deviceEntries";

export function AddDeviceEntries({ onDone }: { onDone: () => void }) {
  const { runtime, send, notify, t } = usePanelCommands();
  const devices = useAppSelector((s) => s.devices.list);
  const graph = useAppSelector((s) => s.studio.state?.graph);
  const ownClientId = useAppSelector((s) => s.config.clientKeys?.clientId ?? null);
  const [open, setOpen] = useState<"cameras" | "mics" | null>(null);
  const cameras = deviceChoices(devices, "videoSource");
  const mics = deviceChoices(devices, "audioSource");
  const sceneId = useAppSelector(selectActiveSceneId);
  const usedMics = ownMicrophones(graph, ownClientId);
  const shownCameras = ownCamerasInScene(graph, sceneId, ownClientId);

  const host = () => (onDone(), void send("add_host_source", {}, t("failedAddHost")));
  const add = async (device: Device) => {
    onDone();
    // A microphone is captured once; a camera already in this scene would only show twice.
    if (device.type === "audioSource" && usedMics.has(device.name)) return notify(t("micAlreadyAdded"));
    if (device.type === "videoSource" && shownCameras.has(device.name)) return notify(t("cameraAlreadyAdded"));
    const entry = extraDeviceEntry(device);
    if (!entry.ok) return notify(t(entry.reason));
    try {
      await runtime.invoker.invoke(entry.command, entry.args);
    } catch (error) {
      notify(t(deviceFailureKey(entry.command === "add_extra_camera_source" ? "camera" : "mic", error)));
    }
  };
  const label = (device: Device) => (device.isDefault ? t("defaultDevice", { name: device.name }) : device.name);
  const submenu = (which: "cameras" | "mics", list: Device[], title: string) => (
    <>
      <button
        role="menuitem"
        aria-haspopup="menu"
        aria-expanded={open === which}
        disabled={list.length === 0}
        onClick={() => setOpen(open === which ? null : which)}
      >
        {title}
      </button>
      {open === which && (
        <div role="menu" aria-label={title} className="submenu">
          {list.map((device) => (
            <button key={device.dedupeId} role="menuitem" onClick={() => void add(device)}>
              {label(device)}
            </button>
          ))}
        </div>
      )}
    </>
  );
  return (
    <>
      <button role="menuitem" disabled={!canAddHost(devices)} onClick={host}>
        {t("hostEntry")}
      </button>
      {submenu("cameras", cameras, t("extraCamerasEntry"))}
      {submenu("mics", mics, t("extraMicsEntry"))}
    </>
  );
}
