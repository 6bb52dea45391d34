// The audio mixer: one strip per source with audio among the active source
// nodes, each with its volume (sent at a steady pace while it moves), its
// menu (mute, local monitoring) and its level meter.
import { useEffect, useMemo, useRef, useState } from "react";
import { createSelector } from "@reduxjs/toolkit";
import { useAppSelector } from "../../context";
import * as forms from "../../ipc/schemas";
import { parts } from "../../store";
import { sameEntriesResult, selectActiveSourceNodes } from "../../store/studioView";
import { usePanelCommands } from "../../components/controls";
import { audioConstraintsOf, deviceChoices } from "../../components/addSources/deviceEntries";
import { eased, kMeterHeight, meterBars, meterWidth, sameBars, settled, type MeterBar } from "./meter";
import { mixerStrips, type ActiveSourceNode, type MixerStrip } from "../../model/studioModel";
import { throttle } from "./throttle";
import { checkNumber, limits } from "../../components/values";

export const kVolumeIntervalMs = 250;
// The slider's range: silent to twice the source's level.
const kSliderMax = 2;

// The same strips while an event leaves every one as it was.
const selectStrips = createSelector(
  [selectActiveSourceNodes],
  (active) => mixerStrips(active as unknown as ActiveSourceNode[]),
  sameEntriesResult,
);

export function AudioMixer({ headless = false }: { headless?: boolean }) {
  const { t } = usePanelCommands();
  const strips = useAppSelector(selectStrips);
  return (
    <section className="panel audio-mixer" data-testid="audio-mixer" aria-label={t("audioMixer")}>
      {!headless && <h2>{t("audioMixer")}</h2>}
      {strips.length === 0 ? (
        <p className="muted">{t("noAudioSources")}</p>
      ) : (
        <ul className="mixer-strips">
          {strips.map((strip) => (
            <Strip key={strip.sourceId} strip={strip} />
          ))}
        </ul>
      )}
    </section>
  );
}

function Strip({ strip }: { strip: MixerStrip }) {
  const { runtime, send, t } = usePanelCommands();
  const monitored = useAppSelector((s) => s.audio.monitored.includes(strip.sourceId));
  const [menu, setMenu] = useState(false);
  // While the slider moves it shows the user's value; the studio's otherwise.
  const [moving, setMoving] = useState<number | null>(null);
  // One pace per source: a new strip starts afresh, a re-render keeps the waiting value.
  const volume = useMemo(
    () =>
      throttle<number>(
        kVolumeIntervalMs,
        (value) => void send("set_audio_volume", { id: strip.sourceId, volume: value }),
      ),
    // `send` is stable for the panel's runtime; a new pace would drop the waiting value.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [strip.sourceId],
  );
  useEffect(() => () => volume.cancel(), [volume]);

  const changeVolume = (text: string) => {
    const checked = checkNumber(text, { min: 0, max: limits.volume });
    if (!checked.ok) return;
    setMoving(checked.value);
    volume.push(checked.value);
  };
  const toggleMonitor = async () => {
    setMenu(false);
    const command = monitored ? "remove_audio_source_monitor" : "add_audio_source_monitor";
    try {
      await runtime.invoker.invoke(command, { sourceId: strip.sourceId });
    } catch (error) {
      if (!monitored) console.error(`Failed to add audio source monitor for ID: ${strip.sourceId}`, error);
      return;
    }
    const ids = await runtime.invoker.invoke("get_monitored_audio_source_ids", {}, { fallback: [] as string[] });
    runtime.store.dispatch(parts.audio.actions.monitoredLoaded(ids));
  };
  const shown = moving ?? strip.volume;
  return (
    <li className="mixer-strip" data-testid="mixer-strip" data-source-id={strip.sourceId}>
      <span className="strip-name">{strip.name}</span>
      <LevelMeter sourceId={strip.sourceId} />
      <input
        type="range"
        aria-label={t("volumeOf", { name: strip.name })}
        min={0}
        max={kSliderMax}
        step={0.01}
        value={Math.min(kSliderMax, shown)}
        onChange={(e) => changeVolume(e.target.value)}
        onPointerUp={() => setMoving(null)}
        onKeyUp={() => setMoving(null)}
      />
      <output>{Math.round(shown * 100)}%</output>
      <div className="menu-anchor">
        <button
          aria-haspopup="menu"
          aria-expanded={menu}
          aria-label={t("audioMenu", { name: strip.name })}
          onClick={() => setMenu(!menu)}
        >
          ⋯
        </button>
        {menu && (
          <div role="menu" className="menu">
            <button
              role="menuitem"
              onClick={() => (setMenu(false), void send("set_audio_mute", { id: strip.sourceId, mute: !strip.mute }))}
            >
              {t(strip.mute ? "unmute" : "mute")}
            </button>
            <button role="menuitemcheckbox" aria-checked={monitored} onClick={toggleMonitor}>
              {t("myAudio")}
            </button>
            <MicrophoneChoice strip={strip} onDone={() => setMenu(false)} />
          </div>
        )}
      </div>
      {strip.mute && <span className="muted-badge">{t("muted")}</span>}
    </li>
  );
}

// The user's own camera or microphone source takes its sound from another
// microphone; the source stays where it is in every scene.
function MicrophoneChoice({ strip, onDone }: { strip: MixerStrip; onDone: () => void }) {
  const { send, notify, t } = usePanelCommands();
  const ownClientId = useAppSelector((s) => s.config.clientKeys?.clientId ?? null);
  const list = useAppSelector((s) => s.devices.list);
  const [open, setOpen] = useState(false);
  if (strip.microphone === null || strip.clientId !== ownClientId) return null;
  const microphones = deviceChoices(list, "audioSource");
  const choose = (index: number) => {
    onDone();
    const device = microphones[index];
    const audioConstraints = audioConstraintsOf(device);
    if (!audioConstraints) return notify(t("micCapsUnavailable"));
    void send(
      "set_audio_device",
      { id: strip.sourceId, args: { deviceName: device.name, audioConstraints } },
      t("failedSwitchMic"),
    );
  };
  return (
    <>
      <button
        role="menuitem"
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={microphones.length === 0}
        onClick={() => setOpen(!open)}
      >
        {t("inputDevice")}
      </button>
      {open && (
        <div role="menu" aria-label={t("inputDeviceOf", { name: strip.name })} className="submenu">
          {microphones.map((device, index) => (
            <button
              key={device.dedupeId}
              role="menuitemradio"
              aria-checked={device.name === strip.microphone}
              onClick={() => choose(index)}
            >
              {device.name}
            </button>
          ))}
        </div>
      )}
    </>
  );
}

// One bar per channel; the shown peak and decay ease towards each reading.
// Frames are asked for only while the bars still move, and the canvas is
// drawn only when they moved by a pixel: a steady sound leaves the page
// unchanged, with nothing for the web view to compose again.
function LevelMeter({ sourceId }: { sourceId: string }) {
  const runtime = usePanelCommands().runtime;
  const canvas = useRef<HTMLCanvasElement>(null);
  const reading = useRef<{ peak: number[]; decay: number[] }>({ peak: [], decay: [] });
  const [channels, setChannels] = useState(2);
  const redraw = useRef(() => {});
  useEffect(() => {
    let shown = { peak: [] as number[], decay: [] as number[] };
    let drawn: MeterBar[] | null = null;
    let frame = 0;
    const draw = () => {
      frame = 0;
      const target = reading.current;
      const next = { peak: eased(shown.peak, target.peak), decay: eased(shown.decay, target.decay) };
      const still = settled(next, target);
      shown = still ? target : next;
      const context = canvas.current?.getContext("2d");
      const bars = meterBars(shown);
      if (context && (!drawn || !sameBars(drawn, bars))) {
        context.clearRect(0, 0, context.canvas.width, kMeterHeight);
        for (const bar of bars) {
          context.fillStyle = bar.color;
          context.fillRect(bar.x, bar.top, bar.width, kMeterHeight - bar.top);
          context.fillRect(bar.x, bar.decayTop, bar.width, 1);
        }
        drawn = bars;
      }
      if (!still) frame = requestAnimationFrame(draw);
    };
    const wake = () => void (frame ||= requestAnimationFrame(draw));
    // A new channel count resizes the canvas, which clears it.
    redraw.current = () => ((drawn = null), wake());
    const removal = runtime.events.listen(`audio_level::${sourceId}`, forms.audioLevel, (level) => {
      reading.current = { peak: level.peak, decay: level.decay };
      setChannels((n) => (level.peak.length > 0 && level.peak.length !== n ? level.peak.length : n));
      wake();
    });
    wake();
    return () => {
      cancelAnimationFrame(frame);
      redraw.current = () => {};
      void removal.then((remove) => remove());
    };
  }, [runtime, sourceId]);
  useEffect(() => redraw.current(), [channels]);
  return (
    <canvas
      ref={canvas}
      className="level-meter"
      width={meterWidth(channels)}
      height={kMeterHeight}
      aria-hidden="true"
    />
  );
}
