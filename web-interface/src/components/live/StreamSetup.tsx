// The stream setup dialog, for a new stream or to edit one (`castId` in its
// props): general fields, then one form per checked destination.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useAppNavigate } from "../../navigation";
import { useAppSelector, useRuntime } from "../../context";
import { liveOf } from "../../live/wiring";
import {
  feedFormOf,
  kThumbnailExtensions,
  kThumbnailSize,
  kThumbnailTypes,
  newFeedForm,
  privacies,
  saveStream,
  schedulable,
  twitchCategories,
  validateFeed,
  validateSchedule,
  type FeedErrors,
  type FeedForm,
} from "../../live/setup";
import { sortByPlatform } from "../../live/streams";
import { platformNames, statusTextKey } from "../../service/api";
import { RequestError } from "../../service/request";
import { parts } from "../../store";
import type { Team } from "../../model/records";
import { croppedPicture, type CropChoice } from "../../service/crop";
import { ImageCropper } from "../ImageCropper";
import { EmptyList } from "../EmptyList";
import { Dialog, type ModalProps } from "../DialogFrame";

// A time for the date field, in local time, and back.
const localInput = (ms: number | null) => {
  if (ms === null) return "";
  const d = new Date(ms - new Date(ms).getTimezoneOffset() * 60_000);
  return d.toISOString().slice(0, 16);
};
const fromLocalInput = (text: string) => (text ? new Date(text).getTime() : null);

export function StreamSetupDialog({ props, onClose }: { props: ModalProps; onClose: () => void }) {
  const { t } = useTranslation(["broadcastModal", "api"]);
  const runtime = useRuntime();
  const navigate = useAppNavigate();
  const teamId = useAppSelector((s) => s.team.value?.id);
  const destinations = useAppSelector((s) => s.destinations.list);
  const existing = useAppSelector((s) => s.casts.list.find((c) => c.id === props.castId)) ?? null;
  const [recordAtStart, setRecordAtStart] = useState(existing?.recordAtStart ?? false);
  const [scheduled, setScheduled] = useState(typeof existing?.scheduledStartTime === "number");
  const [scheduledAt, setScheduledAt] = useState<number | null>(existing?.scheduledStartTime ?? null);
  const [forms, setForms] = useState<FeedForm[]>(() =>
    (existing?.feeds ?? []).filter((f) => f.id !== props.removeFeedId).map(feedFormOf),
  );
  const [errors, setErrors] = useState<Record<string, FeedErrors>>({});
  const [scheduleError, setScheduleError] = useState<string | null>(null);
  const [failures, setFailures] = useState<Record<string, string>>({});
  const [castFailure, setCastFailure] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  const sorted = sortByPlatform(
    destinations,
    (d) => d,
    (d) => d.platform,
  );
  const canSchedule = forms.some((f) => schedulable(f.platform));
  // Each change applies to the latest forms, never to the ones this render
  // saw: several keys can land before the next render.
  const update = (destinationId: string, change: Partial<FeedForm>) =>
    setForms((current) => current.map((f) => (f.destinationId === destinationId ? { ...f, ...change } : f)));
  const toggle = (destinationId: string, platform: string, checked: boolean) => {
    if (!checked) return setForms((current) => current.filter((f) => f.destinationId !== destinationId));
    const previous = existing?.feeds?.find((f) => f.destinationId === destinationId);
    const added = previous ? feedFormOf(previous) : newFeedForm(destinationId, platform);
    setForms((current) => (current.some((f) => f.destinationId === destinationId) ? current : [...current, added]));
  };

  const failureText = (error: unknown) => {
    if (error instanceof RequestError) {
      const code = (error.data as { code?: unknown }).code;
      if (code === "upcomingCastLimitExceeded") return t("upcomingCastLimitExceeded");
      const key = statusTextKey(error);
      if (key) return t(`api:${key}`);
    }
    return t("statusError_server");
  };

  const save = async (event: React.FormEvent) => {
    event.preventDefault();
    if (!teamId || saving) return;
    const found = Object.fromEntries(
      forms.map((f) => [f.destinationId, validateFeed(f)]).filter(([, e]) => Object.keys(e as object).length > 0),
    );
    const schedule = validateSchedule({ scheduled: scheduled && canSchedule, scheduledAt }, Date.now());
    setErrors(found);
    setScheduleError(schedule);
    if (Object.keys(found).length > 0 || schedule) return;
    setSaving(true);
    setFailures({});
    setCastFailure(null);
    const { store } = runtime;
    const removed = (existing?.feeds ?? []).filter((f) => !forms.some((form) => form.feedId === f.id));
    const result = await saveStream(
      {
        streams: liveOf(runtime).streams,
        teamId,
        log: console,
        storeCast: (cast) => store.dispatch(parts.casts.actions.updated(cast)),
        storeFeed: (feed) => store.dispatch(parts.casts.actions.feedUpdated(feed)),
        removeFeed: (feedId) => {
          const feed = existing?.feeds?.find((f) => f.id === feedId);
          store.dispatch(parts.casts.actions.feedDeleted(feedId));
          void liveOf(runtime).controller.feedDeleted(feed);
        },
        storeTeam: (team) => store.dispatch(parts.team.actions.updated(team as Team)),
      },
      { recordAtStart, scheduled: scheduled && canSchedule, scheduledAt, feeds: forms },
      existing,
      removed,
    );
    setSaving(false);
    if (result.castError) return setCastFailure(failureText(result.castError));
    const failed = Object.entries(result.feedErrors);
    if (failed.length > 0)
      return setFailures(Object.fromEntries(failed.map(([id, error]) => [id, failureText(error)])));
    onClose();
    if (!existing && result.cast) {
      try {
        store.dispatch(parts.team.actions.updated(await runtime.api.setSelectedCast(teamId, result.cast.id)));
      } catch (error) {
        console.error("Set selected cast id", error);
      }
      navigate("/studio");
    }
  };

  return (
    <Dialog title={t(existing ? "editStream" : "setupStream")} onClose={onClose}>
      <form onSubmit={save} className="stream-setup" data-testid="stream-setup">
        <label>
          <input
            type="checkbox"
            name="recordAtStart"
            checked={recordAtStart}
            onChange={(e) => setRecordAtStart(e.target.checked)}
          />
          {t("recordAtStart")}
        </label>
        {canSchedule && (
          <>
            <label>
              <input
                type="checkbox"
                name="scheduled"
                checked={scheduled}
                onChange={(e) => setScheduled(e.target.checked)}
              />
              {t("schedule")}
            </label>
            {scheduled && (
              <input
                type="datetime-local"
                name="scheduledAt"
                aria-label={t("scheduledTime")}
                value={localInput(scheduledAt)}
                onChange={(e) => setScheduledAt(fromLocalInput(e.target.value))}
              />
            )}
            {scheduleError && <span className="field-error">{t(scheduleError)}</span>}
          </>
        )}
        {sorted.length === 0 && <EmptyList text={t("noDestinations")} />}
        {sorted.map((destination) => {
          const form = forms.find((f) => f.destinationId === destination.id);
          const own = errors[destination.id] ?? {};
          const platform = platformNames[destination.platform] ?? destination.platform;
          return (
            <fieldset key={destination.id} data-testid="destination-form">
              <legend>
                <label>
                  <input
                    type="checkbox"
                    checked={Boolean(form)}
                    onChange={(e) => toggle(destination.id, destination.platform, e.target.checked)}
                  />
                  {platform}: {destination.displayName}
                </label>
              </legend>
              {form && (
                <>
                  <label>
                    {t("title")}
                    <input
                      name="title"
                      value={form.title}
                      onChange={(e) => update(destination.id, { title: e.target.value })}
                    />
                  </label>
                  {own.title && <span className="field-error">{t(own.title)}</span>}
                  {["youtube", "facebook", "linkedin"].includes(destination.platform) && (
                    <>
                      <label>
                        {t("description")}
                        <textarea
                          name="description"
                          value={form.description}
                          onChange={(e) => update(destination.id, { description: e.target.value })}
                        />
                      </label>
                      {own.description && <span className="field-error">{t(own.description)}</span>}
                    </>
                  )}
                  {destination.platform === "youtube" && (
                    <label>
                      {t("privacy")}
                      <select
                        name="privacy"
                        value={form.privacy}
                        onChange={(e) => update(destination.id, { privacy: e.target.value })}
                      >
                        {privacies.map((p) => (
                          <option key={p} value={p}>
                            {t(`privacy_${p}`)}
                          </option>
                        ))}
                      </select>
                    </label>
                  )}
                  {destination.platform === "twitch" && (
                    <label>
                      {t("category")}
                      <select
                        name="categoryName"
                        value={form.categoryName}
                        onChange={(e) => update(destination.id, { categoryName: e.target.value })}
                      >
                        {twitchCategories.map((c) => (
                          <option key={c} value={c}>
                            {c}
                          </option>
                        ))}
                      </select>
                    </label>
                  )}
                  <ThumbnailField form={form} onChange={(change) => update(destination.id, change)} />
                  {failures[destination.id] && (
                    <p className="form-error" role="alert">
                      {failures[destination.id]}
                    </p>
                  )}
                </>
              )}
            </fieldset>
          );
        })}
        {castFailure && (
          <p className="form-error" role="alert">
            {castFailure}
          </p>
        )}
        <button type="submit" disabled={saving}>
          {t("saveStream")}
        </button>
      </form>
    </Dialog>
  );
}

// A feed's thumbnail: a JPEG or WebP picture the user crops to 16:9, uploaded
// at once; the feed carries the addresses the service answers.
function ThumbnailField({
  form,
  onChange,
}: {
  form: FeedForm;
  onChange: (change: Pick<FeedForm, "thumbnail90" | "thumbnail720">) => void;
}) {
  const { t } = useTranslation("broadcastModal");
  const runtime = useRuntime();
  const [picked, setPicked] = useState<File | null>(null);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const choose = (file: File | undefined) => {
    if (!file) return;
    setFailure(null);
    if (!(kThumbnailTypes as readonly string[]).includes(file.type)) return setFailure(t("thumbnailWrongType"));
    setPicked(file);
  };
  const upload = async (file: File, choice: CropChoice) => {
    setPicked(null);
    setBusy(true);
    try {
      const body = new FormData();
      const { width, height } = kThumbnailSize;
      body.set("image", await croppedPicture(file, choice, width, height), "thumbnail.jpg");
      const { thumbnail90, thumbnail720 } = await runtime.api.uploadFeedThumbnail(body);
      onChange({ thumbnail90, thumbnail720 });
    } catch (error) {
      console.error("Upload thumbnail", error);
      setFailure(t("thumbnailUploadFailed"));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="thumbnail-field">
      <label>
        {t("thumbnail")}
        <input
          type="file"
          name="thumbnail"
          accept={[...kThumbnailTypes, ...kThumbnailExtensions].join(",")}
          disabled={busy}
          onChange={(e) => (choose(e.target.files?.[0]), (e.target.value = ""))}
        />
      </label>
      {form.thumbnail90 && (
        <>
          <img src={form.thumbnail90} alt={t("thumbnail")} data-testid="feed-thumbnail" width={160} height={90} />
          <button type="button" onClick={() => onChange({ thumbnail90: null, thumbnail720: null })}>
            {t("removeThumbnail")}
          </button>
        </>
      )}
      {picked && (
        <ImageCropper
          picture={picked}
          aspect={kThumbnailSize.width / kThumbnailSize.height}
          onCropped={(choice) => void upload(picked, choice)}
          onCancel={() => setPicked(null)}
        />
      )}
      {failure && (
        <p className="form-error" role="alert">
          {failure}
        </p>
      )}
    </div>
  );
}
