// Going live inside the running interface: one controller per runtime, the
// controller clients' status requests, the team's upcoming streams and the
// feed events of the team's subscription.
import * as forms from "../ipc/schemas";
import type { Runtime } from "../runtimeTypes";
import { randomId, type SubscriptionBody } from "../service/socket";
import { streamsApi, type StreamsApi } from "../service/streams";
import { parts } from "../store";
import type { Feed } from "../model/records";
import { createLiveController, type LiveController } from "./controller";
import { pluginSql, type Sql } from "./recordingsDb";
import { feedErrorName } from "./streams";

interface Live {
  controller: LiveController;
  streams: StreamsApi;
  sql: Sql;
}

const lives = new WeakMap<Runtime, Live>();

export function liveOf(runtime: Runtime): Live {
  let live = lives.get(runtime);
  if (!live) {
    const streams = streamsApi(runtime.request);
    const sql = pluginSql(runtime.transport);
    const controller = createLiveController({
      store: runtime.store,
      invoke: runtime.invoker.invoke,
      streams,
      sql,
      log: console,
      newId: () => randomId(),
    });
    live = { controller, streams, sql };
    lives.set(runtime, live);
  }
  return live;
}

// Whether the user has typed into the post-live notice, which then stays.
let feedbackTyped = false;
export const setFeedbackTyped = (typed: boolean) => void (feedbackTyped = typed);

// In the main window only: the side effects of going live.
export function startLive(runtime: Runtime) {
  const { store, events } = runtime;
  const { controller } = liveOf(runtime);
  void events.listen("controller_recorder_status_update", forms.controllerRecorderStatus, ({ status }) => {
    void (status === "live" ? controller.goLive() : controller.end());
  });

  let teamId: string | null = null;
  let selected: string | null | undefined;
  let recording = false;
  // Dispatches below re-enter this listener: what it has seen is noted first.
  store.subscribe(() => {
    const s = store.getState();
    const team = s.team.value;
    const nextSelected = team?.selectedCastId ?? null;
    const nowRecording = s.recorder.fileStartedAt !== null;
    const teamChanged = team !== null && team.id !== teamId;
    const selectionChanged = selected !== undefined && nextSelected !== selected;
    const recordingBegan = nowRecording && !recording;
    if (team) teamId = team.id;
    selected = nextSelected;
    recording = nowRecording;
    if (teamChanged && team) {
      runtime.api.casts(team.id, false).then(
        // Merged by update time: the team's socket may have brought a newer copy, or a stream created since.
        ({ casts }) => casts.forEach((cast) => store.dispatch(parts.casts.actions.updated(cast))),
        (error) => console.error("Fetch casts", error),
      );
    }
    if (selectionChanged) {
      const ended = s.recorder.lastEnded;
      if ((ended.castId || ended.recordingId) && ended.castId !== nextSelected)
        store.dispatch(parts.recorder.actions.lastEndedCleared());
      if (nextSelected && s.recorder.newRecordingChosen)
        store.dispatch(parts.recorder.actions.newRecordingChosen(false));
    }
    if (selectionChanged || recordingBegan) dismissUntypedFeedback();
  });

  function dismissUntypedFeedback() {
    if (!feedbackTyped && store.getState().toasts.pending.some((t) => t.name === "postLiveFeedback"))
      store.dispatch(parts.toasts.actions.dismissed("postLiveFeedback"));
  }
}

const feedOf = (body: SubscriptionBody) => body.data as Feed;

// The team events about feeds; other events are the runtime's.
export function liveTeamEvent(runtime: Runtime, body: SubscriptionBody) {
  const { store } = runtime;
  const { controller } = liveOf(runtime);
  const r = parts.recorder.actions;
  switch (body.type) {
    case "feedCreated":
      store.dispatch(parts.casts.actions.feedCreated(feedOf(body)));
      return controller.feedCreated(feedOf(body));
    case "feedUpdated": {
      const feed = feedOf(body);
      store.dispatch(parts.casts.actions.feedUpdated(feed));
      if (feed.publishedByCron) store.dispatch(r.feedErrorsRemoved({ feedIds: [feed.id] }));
      return;
    }
    case "feedDeleted": {
      const id = (body.data as { id: string }).id;
      const stored = store
        .getState()
        .casts.list.flatMap((c) => c.feeds ?? [])
        .find((f) => f.id === id);
      store.dispatch(parts.casts.actions.feedDeleted(id));
      store.dispatch(r.feedErrorsRemoved({ feedIds: [id] }));
      return void controller.feedDeleted(stored);
    }
    case "feedError":
      return recordFeedError(runtime, body.data);
    case "destinationUpdated": {
      // Renewed access clears the feeds' token and permission errors.
      const destinationId = (body.data as { id: string }).id;
      const feedIds = store
        .getState()
        .casts.list.flatMap((c) => c.feeds ?? [])
        .filter((f) => f.destinationId === destinationId)
        .map((f) => f.id);
      if (feedIds.length > 0)
        store.dispatch(
          r.feedErrorsRemoved({
            feedIds,
            names: ["platformAccessTokenInvalid", "platformPermissionsDenied", "platformReauthWrongAccount"],
          }),
        );
      return;
    }
    default:
      return;
  }
}

// A feed's error as the team's subscription or the engagement socket sends
// it: {feedId, code?, message?}, or {feedId, error: {code?, message?}}.
export function recordFeedError(runtime: Pick<Runtime, "store">, data: unknown) {
  const d = (data ?? {}) as {
    feedId?: unknown;
    code?: unknown;
    message?: unknown;
    error?: { code?: unknown; message?: unknown };
  };
  if (typeof d.feedId !== "string") return;
  const code = d.code ?? d.error?.code;
  const message = d.message ?? d.error?.message;
  runtime.store.dispatch(
    parts.recorder.actions.feedErrorsAdded([
      {
        feedId: d.feedId,
        name: feedErrorName(code),
        ...(typeof message === "string" ? { message } : {}),
        variant: "critical",
      },
    ]),
  );
}
