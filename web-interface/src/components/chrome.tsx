import { memo } from "react";
import { useTranslation } from "react-i18next";
import { NavLink } from "react-router";
import { useAppNavigate } from "../navigation";
import { useAppSelector, useRuntime } from "../context";
import { parts } from "../store";
import { websiteUrl } from "../service/config";
import type { Toast } from "../model/records";
import { unmuteCalls, type DevicesSource } from "../studio/sources/mute";
import { LiveControls } from "./live/LiveControls";
import { PostLiveFeedback } from "./live/PostLiveFeedback";

// The window has no system title bar: this is the interface's own. It
// depends on nothing of the studio, so a studio event does not render it.
export const TitleBar = memo(function TitleBar({ kind }: { kind: "splash" | "plain" | "studio" }) {
  const { t } = useTranslation(["common", "studio", "studioWeb"]);
  const { transport } = useRuntime();
  const targetOs = useAppSelector((s) => s.config.systemInfo?.targetOs);
  const windowCall = (command: string, args: object = {}) =>
    transport
      .invoke(`plugin:window|${command}`, { label: transport.label, ...args })
      .catch((error) => console.error(`Window ${command} failed`, error));
  const maximize = async () => {
    if (targetOs === "MacOS") {
      const full = await transport.invoke("plugin:window|is_fullscreen", { label: transport.label }).catch(() => false);
      return windowCall("set_fullscreen", { value: !full });
    }
    const maximized = await transport
      .invoke("plugin:window|is_maximized", { label: transport.label })
      .catch(() => false);
    return windowCall(maximized ? "unmaximize" : "maximize");
  };
  return (
    <header className={`title-bar title-bar-${kind}`} data-testid="title-bar">
      {kind === "studio" && (
        <nav className="main-nav">
          <NavLink to="/studio">{t("studio:studio")}</NavLink>
          <NavLink to="/destinations">{t("destinations:title")}</NavLink>
          <NavLink to="/schedule">{t("studio:schedule")}</NavLink>
          <NavLink to="/stream-history">{t("studio:streamHistory")}</NavLink>
          <NavLink to="/recordings">{t("studio:recordings")}</NavLink>
          <NavLink to="/account">{t("studioWeb:account")}</NavLink>
        </nav>
      )}
      {kind === "studio" && <StatusArea />}
      {kind === "studio" && <LiveControls />}
      <div className="window-controls">
        <button aria-label={t("minimize")} onClick={() => windowCall("minimize")}>
          –
        </button>
        <button aria-label={t("maximize")} onClick={maximize}>
          □
        </button>
        <button aria-label={t("close")} onClick={() => windowCall("close")}>
          ×
        </button>
      </div>
    </header>
  );
});

function StatusArea() {
  const { t } = useTranslation("common");
  const alerts = useAppSelector((s) => s.statusAlerts);
  const unseen = alerts.current.some((a) => !alerts.seen.includes(a.id));
  const { store } = useRuntime();
  return (
    <div className="status-area">
      <button
        className={unseen ? "alerts unseen" : "alerts"}
        title={t("statusAlerts")}
        onClick={() => store.dispatch(parts.statusAlerts.actions.seen())}
      >
        {t("statusAlerts")}
        {alerts.current.length > 0 && <span className="badge">{alerts.current.length}</span>}
      </button>
    </div>
  );
}

export function ResizeHandles() {
  const { transport } = useRuntime();
  const edges = ["North", "South", "East", "West", "NorthEast", "NorthWest", "SouthEast", "SouthWest"];
  return (
    <>
      {edges.map((edge) => (
        <div
          key={edge}
          className={`resize-handle resize-${edge}`}
          onMouseDown={() =>
            transport
              .invoke("plugin:window|start_resize_dragging", { label: transport.label, value: edge })
              .catch(() => undefined)
          }
        />
      ))}
    </>
  );
}

export function Toasts() {
  const { t } = useTranslation("common");
  const pending = useAppSelector((s) => s.toasts.pending);
  const { store, invoker } = useRuntime();
  const navigate = useAppNavigate();
  // The studio's right column shows the guests panel while no node is selected.
  const viewGuests = () => {
    store.dispatch(parts.studio.actions.nodeSelected(null));
    store.dispatch(parts.studio.actions.sidePanelChosen("guests"));
    store.dispatch(parts.toasts.actions.dismissed("clientJoined"));
    void navigate("/studio");
  };
  const unmuteRequestText = (toast: Toast) => {
    const clients = (store.getState().studio.state?.clients ?? {}) as Record<string, { displayName?: string }>;
    const name = clients[String(toast.values?.from)]?.displayName || t("aParticipant");
    const which = toast.values?.audio && toast.values?.video ? "both" : toast.values?.audio ? "audio" : "video";
    return t(`unmuteRequest_${which}`, { name });
  };
  // Granted: the user's own camera sources unmute what was asked.
  const unmute = (toast: Toast) => {
    store.dispatch(parts.toasts.actions.dismissed(toast.name));
    const ownClientId = store.getState().config.clientKeys?.clientId;
    if (!ownClientId) return;
    const sources = Object.values(
      (store.getState().studio.state?.graph.sources ?? {}) as Record<string, DevicesSource>,
    );
    const asked = { audio: Boolean(toast.values?.audio), video: Boolean(toast.values?.video) };
    for (const call of unmuteCalls(
      asked,
      sources.filter((s) => (s as { type?: string }).type === "devices"),
      ownClientId,
    ))
      invoker
        .invoke(call.command, call.args)
        .catch(() => store.dispatch(parts.toasts.actions.added({ name: "error", message: t("failedUnmute") })));
  };
  return (
    <div className="toasts" role="status">
      {pending.map((toast) => (
        <div key={toast.name} className={`toast toast-${toast.name}`} data-testid={`toast-${toast.name}`}>
          {toast.name === "postLiveFeedback" ? (
            <PostLiveFeedback toast={toast} />
          ) : (
            <span>
              {toast.name === "clientJoined"
                ? t("clientJoined", { count: Number(toast.values?.count ?? 1), name: toast.values?.name })
                : toast.name === "unmuteRequest"
                  ? unmuteRequestText(toast)
                  : toast.message}
            </span>
          )}
          {toast.name === "clientJoined" && <button onClick={viewGuests}>{t("viewGuests")}</button>}
          {toast.name === "unmuteRequest" && <button onClick={() => unmute(toast)}>{t("unmuteNow")}</button>}
          <button aria-label={t("close")} onClick={() => store.dispatch(parts.toasts.actions.dismissed(toast.name))}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}

export function ErrorPage({ kind }: { kind: "network" | "unknown" }) {
  const { t } = useTranslation("common");
  const { openInBrowser } = useRuntime();
  return (
    <main className="error-page" data-testid={`error-${kind}`}>
      <TitleBar kind="plain" />
      {kind === "network" ? (
        <>
          <h1>{t("offlineTitle")}</h1>
          <p>{t("offlineBody")}</p>
        </>
      ) : (
        <>
          <h1>{t("unknownTitle")}</h1>
          <p>{t("unknownBody")}</p>
          <button onClick={() => openInBrowser(`${websiteUrl()}/contact`)}>{t("contactSupport")}</button>
        </>
      )}
    </main>
  );
}
