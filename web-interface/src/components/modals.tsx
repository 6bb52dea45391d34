// Dialogs, opened and closed through "modal_event" so that any window can
// open them; the window's own open at once (`modalChannel`).
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useAppSelector, useRuntime } from "../context";
import * as forms from "../ipc/schemas";
import { parts } from "../store";
import { AvatarPicker } from "./Avatars";
import { closeModal, Dialog, modalChannel, type ModalProps } from "./DialogFrame";
import { AddBrowserSourceDialog } from "./BrowserSourceDialog";
import { ScreenShareDialog } from "./ScreenShareDialog";
import { settingsCommands, type SceneTransitionType } from "./settingsCommands";
import { DeleteStreamDialog } from "./live/DeleteStream";
import { StreamSetupDialog } from "./live/StreamSetup";
import { ViewOnPlatformDialog } from "./live/ViewOnPlatform";
import {
  AddSourceMenu,
  DeleteDestinationDialog,
  InviteGuestDialog,
  RenameDialog,
  RenameGuestDialog,
  SwitchDeviceDialog,
} from "./dialogs";

const kinds = {
  addSource: AddSourceMenu,
  renameNode: RenameDialog,
  renameGuest: RenameGuestDialog,
  inviteGuest: InviteGuestDialog,
  switchDevice: SwitchDeviceDialog,
  deleteStream: DeleteStreamDialog,
  deleteDestination: DeleteDestinationDialog,
  addScreenShareSource: ScreenShareDialog,
  streamSetup: StreamSetupDialog,
  viewOnPlatform: ViewOnPlatformDialog,
};
import {
  layoutGroups,
  setLayoutDefault,
  setLayoutEnabled,
  type LayoutName,
  type LayoutSetting,
} from "../store/layouts";

export function ModalHost() {
  const runtime = useRuntime();
  const [open, setOpen] = useState<Record<string, ModalProps>>({});
  useEffect(() => {
    const channel = modalChannel(runtime);
    const detach = channel.attach((event) => {
      const kind = typeof event.props?.kind === "string" ? event.props.kind : null;
      if (event.type === "closeAll") return setOpen({});
      if (!kind) return;
      if (event.type === "show") setOpen((current) => ({ ...current, [kind]: event.props as ModalProps }));
      else setOpen(({ [kind]: _closed, ...rest }) => rest);
    });
    const removal = runtime.events.listen("modal_event", forms.modalEvent, (event) => channel.received(event));
    return () => {
      detach();
      void removal.then((remove) => remove());
    };
  }, [runtime]);
  const close = (kind: string) => () => closeModal(runtime, kind);
  return (
    <>
      {open.settings && <SettingsDialog section={open.settings.section} onClose={close("settings")} />}
      {open.addBrowserSource && <AddBrowserSourceDialog onClose={close("addBrowserSource")} />}
      {Object.entries(kinds).map(
        ([kind, Kind]) => open[kind] && <Kind key={kind} props={open[kind]} onClose={close(kind)} />,
      )}
    </>
  );
}

const resolutions = { "1080p": [1920, 1080], "4k": [3840, 2160] } as const;

function SettingsDialog({ section, onClose }: { section?: unknown; onClose: () => void }) {
  const { t } = useTranslation("studioShared");
  const runtime = useRuntime();
  const { invoke } = runtime.invoker;
  // Opened from the layout picker: at the layouts.
  const layoutsHeading = useRef<HTMLHeadingElement>(null);
  useEffect(
    () => void (section === "layouts" && layoutsHeading.current?.scrollIntoView({ block: "start" })),
    [section],
  );
  const mode = useAppSelector((s) => s.config.themeMode);
  const recorder = useAppSelector((s) => s.recorder);
  const settings = useAppSelector((s) => s.studio.state?.settings);
  const current = recorder.reply?.currentState;
  const width = current?.videoSettings.width;
  const resolution = width === 3840 && current?.videoSettings.height === 2160 ? "4k" : "1080p";
  useEffect(() => {
    if (current && !(width === 1920 && current.videoSettings.height === 1080) && resolution !== "4k")
      console.warn("Unexpected video settings resolution");
  }, [current, width, resolution]);

  const setMode = (next: forms.ThemeMode) => {
    runtime.store.dispatch(parts.config.actions.themeModeSet(next));
    if (runtime.isMain) invoke("set_theme_mode", { themeMode: next }).catch(() => undefined);
  };
  const setResolution = async (next: keyof typeof resolutions) => {
    if (!current) return;
    const [w, h] = resolutions[next];
    runtime.store.dispatch(parts.recorder.actions.loading());
    try {
      const request = {
        videoSettings: { ...current.videoSettings, width: w, height: h },
        audioSettings: current.audioSettings,
      };
      runtime.store.dispatch(parts.recorder.actions.loaded(await invoke("update_config", { request })));
    } catch {
      runtime.store.dispatch(parts.recorder.actions.failed());
    }
  };
  // Rebuilds the recorder with its outputs and settings, for a recorder that stopped working.
  const [restarted, setRestarted] = useState(false);
  const restart = async () => {
    setRestarted(false);
    runtime.store.dispatch(parts.recorder.actions.loading());
    try {
      runtime.store.dispatch(parts.recorder.actions.loaded(await invoke("restart_recorder", {})));
      setRestarted(true);
    } catch {
      runtime.store.dispatch(parts.recorder.actions.failed());
      runtime.store.dispatch(parts.toasts.actions.added({ name: "error", message: t("failedRestartRecorder") }));
    }
  };
  const studio = settingsCommands(invoke, (failure) =>
    runtime.store.dispatch(parts.toasts.actions.added({ name: "error", message: t(failure) })),
  );
  const layouts = (settings?.layouts ?? []) as LayoutSetting[];
  const sendLayouts = (next: LayoutSetting[]) => void studio.setLayouts(next);
  const transition = (settings?.sceneTransition as { type?: string } | undefined)?.type ?? "cut";
  return (
    <Dialog title={t("settings")} onClose={onClose}>
      <section>
        <h3>{t("generalSettings")}</h3>
        <label>
          {t("outputResolution")}
          <select
            value={resolution}
            disabled={!current || recorder.loading || current.status === "live"}
            onChange={(e) => setResolution(e.target.value as keyof typeof resolutions)}
          >
            <option value="1080p">{t("fullHd")}</option>
            <option value="4k">{t("ultraHd")}</option>
          </select>
        </label>
        <button type="button" disabled={recorder.loading || current?.status === "live"} onClick={() => void restart()}>
          {t("restartRecorder")}
        </button>
        {restarted && <p role="status">{t("recorderRestarted")}</p>}
        <label>
          {t("sceneTransition")}
          <select
            value={transition}
            disabled={!settings}
            onChange={(e) => void studio.setSceneTransition(e.target.value as SceneTransitionType)}
          >
            {(["cut", "fade", "move"] as const).map((type) => (
              <option key={type} value={type}>
                {t(type)}
              </option>
            ))}
          </select>
        </label>
        <fieldset>
          <legend>{t("appearance")}</legend>
          {(["light", "dark", "system"] as const).map((m) => (
            <label key={m}>
              <input type="radio" name="appearance" checked={mode === m} onChange={() => setMode(m)} />
              {t(m)}
            </label>
          ))}
        </fieldset>
        <label>
          <input
            type="checkbox"
            disabled={!settings}
            checked={settings?.displayNames ?? false}
            onChange={(e) => void studio.setDisplayNames(e.target.checked)}
          />
          {t("displayNames")}
        </label>
        <label>
          <input
            type="checkbox"
            disabled={!settings}
            checked={settings?.displayNameHeadlines ?? false}
            onChange={(e) => void studio.setDisplayNameHeadlines(e.target.checked)}
          />
          {t("displayNameHeadlines")}
        </label>
        <AvatarPicker />
      </section>
      <section>
        <h3 ref={layoutsHeading}>{t("dynamicSceneLayouts")}</h3>
        {(Object.keys(layoutGroups) as LayoutName[]).map((name) => {
          const entry = layouts.find((l) => l.name === name);
          return (
            <label key={name} className="layout-setting">
              <input
                type="checkbox"
                disabled={!settings || entry?.isGroupDefault}
                checked={Boolean(entry)}
                onChange={(e) => sendLayouts(setLayoutEnabled(layouts, name, e.target.checked))}
              />
              <span>{name}</span>
              <input
                type="radio"
                name={`default-${layoutGroups[name]}`}
                disabled={!settings}
                checked={entry?.isGroupDefault ?? false}
                onChange={() => sendLayouts(setLayoutDefault(layouts, name))}
              />
            </label>
          );
        })}
      </section>
    </Dialog>
  );
}
