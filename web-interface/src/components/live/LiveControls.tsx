// The title bar's going-live controls: the elapsed time, the status buttons
// with their confirmations and menus, and one button per feed of the
// selected stream.
import { useEffect, useMemo, useState } from "react";
import { Trans, useTranslation } from "react-i18next";
import { NavLink } from "react-router";
import { useAppNavigate } from "../../navigation";
import { useAppSelector, useRuntime } from "../../context";
import { useRevealRecording } from "./revealRecording";
import { liveOf } from "../../live/wiring";
import {
  accessErrors,
  elapsedText,
  expiryWarning,
  selectedCast,
  sortFeeds,
  statusControls,
  timeOf,
  upcomingCasts,
  viewLink,
} from "../../live/streams";
import { platformNames } from "../../service/api";
import { parts } from "../../store";
import type { Cast, Feed } from "../../model/records";
import { isRecordingToFile } from "../../store/recorder";
import { openModal } from "../DialogFrame";
import { openPlatformLink, ViewLinks } from "./ViewOnPlatform";

function useSelected() {
  const casts = useAppSelector((s) => s.casts.list);
  const selectedId = useAppSelector((s) => s.team.value?.selectedCastId);
  return useMemo(() => selectedCast(casts, selectedId), [casts, selectedId]);
}

function ElapsedBadge({ cast }: { cast: Cast | null }) {
  const fileStartedAt = useAppSelector((s) => s.recorder.fileStartedAt);
  const [now, setNow] = useState(() => Date.now());
  const from = (cast?.status === "live" ? timeOf(cast.actualStartTime) : null) ?? fileStartedAt;
  useEffect(() => {
    if (from === null) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [from]);
  const text = from === null ? null : elapsedText(from, Math.max(now, from));
  return text ? (
    <span className="live-timer" data-testid="live-timer">
      {text}
    </span>
  ) : null;
}

function Menu({ label, children }: { label: string; children: React.ReactNode }) {
  const [open, setOpen] = useState(false);
  return (
    <span className="live-menu">
      <button aria-label={label} aria-expanded={open} onClick={() => setOpen(!open)}>
        ⋯
      </button>
      {open && (
        <div role="menu" onClick={() => setOpen(false)}>
          {children}
        </div>
      )}
    </span>
  );
}

// "Ready to go live?" / "End the stream?": stays open while the sequence
// runs and shows why it failed.
function Confirmation({
  title,
  confirm,
  onConfirm,
  onClose,
  children,
}: {
  title: string;
  confirm: string;
  onConfirm: () => Promise<void>;
  onClose: () => void;
  children?: React.ReactNode;
}) {
  const { t } = useTranslation("broadcastModal");
  const { statusUpdating, statusError } = useAppSelector((s) => s.recorder);
  const run = async () => {
    await onConfirm();
  };
  return (
    <div className="dialog-backdrop">
      <div className="dialog" role="dialog" aria-label={title}>
        <h2>{title}</h2>
        {children}
        {statusError && (
          <p className="form-error" role="alert">
            {t(`statusError_${statusError}`)}
          </p>
        )}
        <button onClick={onClose}>{t("notYet")}</button>
        <button onClick={run} disabled={statusUpdating}>
          {confirm}
        </button>
      </div>
    </div>
  );
}

export function LiveControls() {
  const { t } = useTranslation("broadcastModal");
  const runtime = useRuntime();
  const navigate = useAppNavigate();
  const { controller } = liveOf(runtime);
  const cast = useSelected();
  const casts = useAppSelector((s) => s.casts.list);
  const team = useAppSelector((s) => s.team.value);
  const recorder = useAppSelector((s) => s.recorder);
  const [confirming, setConfirming] = useState<"live" | "end" | null>(null);
  const controls = statusControls(cast, recorder.reply, recorder.newRecordingChosen);
  const upcoming = upcomingCasts(casts);
  const others = upcoming.filter((c) => c.id !== cast?.id);
  const recordingToFile = isRecordingToFile(recorder.reply);
  const busy = recorder.statusUpdating || recorder.loading;

  const selectCast = async (castId: string | null) => {
    if (!team) return;
    try {
      runtime.store.dispatch(parts.team.actions.updated(await runtime.api.setSelectedCast(team.id, castId)));
    } catch (error) {
      console.error("Set selected cast id", error);
      runtime.store.dispatch(parts.toasts.actions.added({ name: "error", message: t("failedSelectStream") }));
    }
  };
  const record = async () => {
    if (cast) await selectCast(null);
    runtime.store.dispatch(parts.recorder.actions.newRecordingChosen(false));
    await controller.goLive();
  };
  const newRecording = async () => {
    await selectCast(null);
    runtime.store.dispatch(parts.recorder.actions.newRecordingChosen(true));
  };
  const finish = async (run: () => Promise<void>) => {
    await run();
    if (runtime.store.getState().recorder.statusError === null) setConfirming(null);
  };
  const midRecording = async (start: boolean) => {
    const ok = start ? await controller.startRecordingMidStream() : await controller.stopRecordingMidStream();
    if (!ok)
      runtime.store.dispatch(
        parts.toasts.actions.added({
          name: "error",
          message: t(start ? "failedStartRecording" : "failedStopRecording"),
        }),
      );
  };
  const setup = () => {
    if (others.some((c) => (c.feeds?.length ?? 0) > 0)) return navigate("/schedule");
    if (cast && (cast.feeds?.length ?? 0) === 0)
      return void openModal(runtime, { kind: "streamSetup", castId: cast.id });
    return void openModal(runtime, { kind: "streamSetup" });
  };
  const scheduledEarly =
    cast?.scheduledStartTime && cast.scheduledStartTime - Date.now() > 5 * 60_000 ? cast.scheduledStartTime : null;

  return (
    <div className="live-controls" data-testid="live-controls">
      <ElapsedBadge cast={cast} />
      {cast && <FeedRow cast={cast} />}
      {controls.kind === "live" && (
        <>
          <button className="end-stream" disabled={busy} onClick={() => setConfirming("end")}>
            {t("endStream")}
          </button>
          <Menu label={t("streamMenu")}>
            <button role="menuitem" onClick={() => openModal(runtime, { kind: "streamSetup", castId: cast?.id })}>
              {t("editStream")}
            </button>
            <button role="menuitem" disabled={busy} onClick={() => midRecording(!recordingToFile)}>
              {t(recordingToFile ? "endRecordingOnly" : "startRecording")}
            </button>
          </Menu>
        </>
      )}
      {controls.kind === "ready" && (
        <>
          <button className="go-live" disabled={busy} onClick={() => setConfirming("live")}>
            {t(controls.record ? "goLiveAndRecord" : "goLive")}
          </button>
          <Menu label={t("streamMenu")}>
            {others.length > 0 && (
              <button role="menuitem" onClick={() => navigate("/schedule")}>
                {t("selectOtherStream")}
              </button>
            )}
            <button role="menuitem" onClick={() => openModal(runtime, { kind: "streamSetup" })}>
              {t("createNewStream")}
            </button>
            <button role="menuitem" onClick={newRecording}>
              {t("createNewRecording")}
            </button>
            <button role="menuitem" onClick={() => openModal(runtime, { kind: "streamSetup", castId: cast?.id })}>
              {t("editStream")}
            </button>
            <button
              role="menuitem"
              onClick={() =>
                openModal(runtime, { kind: "deleteStream", castId: cast?.id, title: cast?.feeds?.[0]?.title ?? "" })
              }
            >
              {t("deleteStream")}
            </button>
          </Menu>
        </>
      )}
      {controls.kind === "recording" && (
        <button className="end-recording" disabled={busy} onClick={() => controller.end()}>
          {t("endRecording")}
        </button>
      )}
      {controls.kind === "newRecording" && (
        <>
          <button className="record" disabled={busy} onClick={record}>
            {t("record")}
          </button>
          <Menu label={t("streamMenu")}>
            <button role="menuitem" onClick={() => openModal(runtime, { kind: "streamSetup" })}>
              {t("createNewStream")}
            </button>
            {upcoming.length > 0 && (
              <button role="menuitem" onClick={() => navigate("/schedule")}>
                {t("selectExistingStream")}
              </button>
            )}
          </Menu>
        </>
      )}
      {controls.kind === "idle" && (
        <>
          <LastEndedView />
          <button className="record" disabled={busy} onClick={record}>
            {t("record")}
          </button>
          <button className="setup-stream" onClick={setup}>
            {t("setupStream")}
          </button>
        </>
      )}
      {recorder.statusError && !confirming && (
        <span className="form-error" role="alert" data-testid="live-error">
          {t(`statusError_${recorder.statusError}`)}
        </span>
      )}
      {confirming === "live" && (
        <Confirmation
          title={t("readyToGoLive")}
          confirm={t(controls.kind === "ready" && controls.record ? "goLiveAndRecord" : "goLive")}
          onConfirm={() => finish(controller.goLive)}
          onClose={() => setConfirming(null)}
        >
          {scheduledEarly && (
            <p>
              <Trans
                t={t}
                i18nKey="scheduledEarly"
                components={{ DateTime: <time>{new Date(scheduledEarly).toLocaleString()}</time> }}
              />
            </p>
          )}
        </Confirmation>
      )}
      {confirming === "end" && (
        <Confirmation
          title={t("endTheStream")}
          confirm={t("endStream")}
          onConfirm={() => finish(controller.end)}
          onClose={() => setConfirming(null)}
        />
      )}
    </div>
  );
}

// "View stream" with the last ended stream's links, or "View recording".
function LastEndedView() {
  const { t } = useTranslation("broadcastModal");
  const lastEnded = useAppSelector((s) => s.recorder.lastEnded);
  const cast = useAppSelector((s) => s.casts.list.find((c) => c.id === lastEnded.castId));
  const recording = useAppSelector((s) => s.recordings.list.find((r) => r.id === lastEnded.recordingId));
  const revealing = useRevealRecording();
  const reveal = () => recording && revealing.reveal(recording.filePath);
  if (cast) {
    return (
      <>
        <Menu label={t("viewStream")}>
          <ViewLinks cast={cast} />
          {recording && (
            <button role="menuitem" onClick={reveal}>
              {t("viewRecording")}
            </button>
          )}
        </Menu>
        {revealing.notice}
      </>
    );
  }
  return recording ? (
    <>
      <button onClick={reveal}>{t("viewRecording")}</button>
      {revealing.notice}
    </>
  ) : null;
}

// One round button per feed, the rest behind "+n".
const kFeedButtons = 4;
function FeedRow({ cast }: { cast: Cast }) {
  const { t } = useTranslation("broadcastModal");
  const destinations = useAppSelector((s) => s.destinations.list);
  const stored = useAppSelector((s) => s.recorder.feedErrors);
  const feeds = sortFeeds(cast.feeds ?? [], destinations);
  const errors = [...stored, ...accessErrors(feeds, destinations)];
  const [open, setOpen] = useState<string | null>(null);
  const shown = feeds.slice(0, kFeedButtons);
  return (
    <span className="feed-row" data-testid="feed-row">
      {shown.map((feed) => {
        const own = errors.filter((e) => e.feedId === feed.id);
        const icon = own.some((e) => e.variant === "critical")
          ? "critical"
          : own.length > 0
            ? "caution"
            : feed.status === "live"
              ? "live"
              : feed.status === "ended"
                ? "ended"
                : "created";
        return (
          <span key={feed.id} className="feed-button">
            <button
              className={`feed-status feed-${icon}`}
              aria-label={t("feedStatus", { platform: platformNames[feed.platform] ?? feed.platform, status: icon })}
              onClick={() => setOpen(open === feed.id ? null : feed.id)}
            >
              {(platformNames[feed.platform] ?? feed.platform).slice(0, 1)}
            </button>
            {open === feed.id && <FeedMenu cast={cast} feed={feed} errors={own} />}
          </span>
        );
      })}
      {feeds.length > shown.length && <span className="feed-more">+{feeds.length - shown.length}</span>}
    </span>
  );
}

function FeedMenu({ cast, feed, errors }: { cast: Cast; feed: Feed; errors: { name: string; message?: string }[] }) {
  const { t, i18n } = useTranslation("broadcastModal");
  const runtime = useRuntime();
  const { controller } = liveOf(runtime);
  const destination = useAppSelector((s) => s.destinations.list.find((d) => d.id === feed.destinationId));
  const viewers = useAppSelector((s) => s.engagement.viewerCounts[feed.id]);
  const loading = useAppSelector((s) => s.recorder.feedsLoading.includes(feed.id));
  const platform = platformNames[feed.platform] ?? feed.platform;
  const link = viewLink(feed, destination);
  const reconnect = { Link: <NavLink to="/destinations" /> };
  const errorText = (name: string) => {
    const values = { platform, displayName: destination?.displayName ?? "" };
    if (name === "platformAccessTokenExpirationWarning" && destination) {
      const expiry = timeOf(
        ["linkedin", "twitch", "youtube"].includes(destination.platform)
          ? destination.refreshTokenExpiresAt
          : destination.accessTokenExpiresAt,
      );
      const { key, count } = expiryWarning(expiry ?? Date.now(), Date.now());
      return (
        <Trans
          t={t}
          i18nKey={`tokenWarning_${key}`}
          values={{ ...values, days: count, hours: count }}
          components={reconnect}
        />
      );
    }
    if (i18n.exists(`broadcastModal:feedError_${name}`))
      return <Trans t={t} i18nKey={`feedError_${name}`} values={values} components={reconnect} />;
    console.warn("Unmapped feed error", name);
    return t("feedError_unknown");
  };
  return (
    <div role="menu" className="feed-menu" data-testid="feed-menu">
      <p className="destination-name">{destination?.displayName ?? platform}</p>
      {viewers !== undefined && <p>{t("viewers", { count: viewers })}</p>}
      {feed.privacy && <p>{String(feed.privacy)}</p>}
      {errors.map((e) => (
        <p key={e.name} className="form-error">
          {errorText(e.name)}
        </p>
      ))}
      {feed.status === "live" && <p>{t("youAreLive")}</p>}
      {feed.status === "ended" && <p>{t("streamEnded")}</p>}
      {cast.status === "live" && feed.status === "created" && (
        <button role="menuitem" disabled={loading} onClick={() => controller.feedGoLive(feed.id)}>
          {t("goLive")}
        </button>
      )}
      {link && (
        <button role="menuitem" onClick={() => openPlatformLink(runtime, link, platform)}>
          {t("viewOn", { platform })}
        </button>
      )}
      <button role="menuitem" onClick={() => openModal(runtime, { kind: "streamSetup", castId: cast.id })}>
        {t("edit")}
      </button>
      <button
        role="menuitem"
        onClick={() => openModal(runtime, { kind: "streamSetup", castId: cast.id, removeFeedId: feed.id })}
      >
        {t("remove")}
      </button>
    </div>
  );
}
