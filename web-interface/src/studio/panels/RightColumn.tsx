// The studio's right column, resizable from 300 to 600 pixels: the inspector
// of the selected node, or one of the side panels chosen by its tile; below
// them the CPU load, frame rate and network indicator (and a note while the
// studio's link is down), "Settings" and "Help".
import { useEffect, useState } from "react";
import { useAppSelector } from "../../context";
import { CommentsPanel } from "../../components/Comments";
import { openModal } from "../../components/DialogFrame";
import * as forms from "../../ipc/schemas";
import { websiteUrl } from "../../service/config";
import { parts } from "../../store";
import { kSidePanels, type SidePanel } from "../../store/parts";
import { selectInspectedNodeId } from "../../store/studioView";
import { BannersPanel } from "./BannersPanel";
import { usePanelCommands } from "../../components/controls";
import { GuestsPanel } from "./GuestsPanel";
import { Inspector } from "./Inspector";
import { ThemesPanel } from "./ThemesPanel";
import "./panels.css";

const tiles = kSidePanels;

export const kMinColumnWidth = 300;
export const kMaxColumnWidth = 600;
export const columnWidth = (width: number) => Math.min(kMaxColumnWidth, Math.max(kMinColumnWidth, Math.round(width)));

export function RightColumn() {
  const { runtime, t } = usePanelCommands();
  const selected = useAppSelector(selectInspectedNodeId);
  const tile = useAppSelector((s) => s.studio.sidePanel);
  const setTile = (next: SidePanel) => runtime.store.dispatch(parts.studio.actions.sidePanelChosen(next));
  const [width, setWidth] = useState(360);
  const startResize = (event: React.PointerEvent) => {
    const startX = event.clientX;
    const startWidth = width;
    const target = event.currentTarget;
    target.setPointerCapture(event.pointerId);
    const moved = (e: PointerEvent) => setWidth(columnWidth(startWidth + (startX - e.clientX)));
    const ended = () => {
      target.removeEventListener("pointermove", moved as EventListener);
      target.removeEventListener("pointerup", ended);
    };
    target.addEventListener("pointermove", moved as EventListener);
    target.addEventListener("pointerup", ended);
  };
  return (
    <aside className="right-column" data-testid="right-column" style={{ width }}>
      <div
        className="column-resizer"
        role="separator"
        aria-orientation="vertical"
        aria-valuemin={kMinColumnWidth}
        aria-valuemax={kMaxColumnWidth}
        aria-valuenow={width}
        onPointerDown={startResize}
      />
      {selected ? (
        <Inspector />
      ) : (
        <>
          <nav className="side-tiles" role="tablist">
            {tiles.map((name) => (
              <button key={name} role="tab" aria-selected={tile === name} onClick={() => setTile(name)}>
                {t(`tile_${name}`)}
              </button>
            ))}
          </nav>
          {tile === "chat" && <CommentsPanel />}
          {tile === "banners" && <BannersPanel />}
          {tile === "guests" && <GuestsPanel />}
          {tile === "themes" && <ThemesPanel />}
        </>
      )}
      <Readouts />
      <div className="column-buttons">
        <button onClick={() => openModal(runtime, { kind: "settings" })}>{t("studioShared:settings")}</button>
        <button
          onClick={() =>
            runtime.openInBrowser(`${websiteUrl()}/help`).catch((error) => console.error("Open help", error))
          }
        >
          {t("help")}
        </button>
      </div>
    </aside>
  );
}

function Readouts() {
  const { runtime, t } = usePanelCommands();
  const [cpu, setCpu] = useState<number | null>(null);
  const [fps, setFps] = useState<number | null>(null);
  // The last network check: its quality, the round trip it measured (none
  // when nothing answered) and when it came.
  const [network, setNetwork] = useState<{ quality: string; rtt: number | null; at: Date } | null>(null);
  // Edits made while the studio's link is down stay here and go out once it is back.
  const [linkDown, setLinkDown] = useState(false);
  useEffect(() => {
    const removals = [
      runtime.events.listen("cpu_usage", forms.cpuUsage, (p) => setCpu(p.total)),
      runtime.events.listen("frame_info", forms.frameInfo, (p) => setFps(p.fps)),
      runtime.events.listen("network_strength", forms.networkStrength, (p) =>
        setNetwork({ quality: p.quality, rtt: typeof p.rtt === "number" ? p.rtt : null, at: new Date() }),
      ),
      runtime.events.listen("multiplayer_status", forms.multiplayerStatus, (p) =>
        setLinkDown(p.status === "Connecting"),
      ),
    ];
    return () => void removals.forEach((r) => r.then((remove) => remove()));
  }, [runtime]);
  return (
    <div className="readouts" data-testid="readouts">
      {cpu !== null && <span>{t("cpu", { value: Math.round(cpu) })}</span>}
      {fps !== null && <span>{t("fps", { value: Math.round(fps) })}</span>}
      {network !== null && (
        <span
          className={`network network-${network.quality}`}
          data-testid="network-status"
          title={t("networkCheckedAt", { time: network.at.toLocaleTimeString() })}
        >
          {network.rtt === null
            ? t("network_unanswered")
            : t(`network_${network.quality}`, { rtt: Math.round(network.rtt) })}
        </span>
      )}
      {linkDown && (
        <span className="studio-link-down" role="status" data-testid="studio-link-down">
          {t("studioLinkDown")}
        </span>
      )}
    </div>
  );
}
