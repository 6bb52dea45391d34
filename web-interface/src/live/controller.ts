// Going live, recording and ending: the service changes a stream's status,
// then the recorder gets its outputs and its status. The recorder is told to
// go live only once an output has started, and ending always stops it, so a
// failure at the service never leaves it sending to a destination the user
// ended nor calls it live with nothing going out.
import type { Invoke, Logger } from "../ipc/invoker";
import type { RecorderOutput, RecorderReply } from "../ipc/schemas";
import { RequestError } from "../service/request";
import type { StatusAnswer, StreamsApi } from "../service/streams";
import { parts, type RootState, type Store } from "../store";
import type { Feed } from "../model/records";
import type { FeedError } from "../store/recorder";
import { fileDetails, fileOutputOf, isRecordingToFile, type StatusError } from "../store/recorder";
import { firstPage, insertRecording, kFirstPageAfterChange, type Sql } from "./recordingsDb";
import { castTitle, feedErrorName, recordingFileName, selectedCast, statusErrorOf, timeOf } from "./streams";

export interface LiveDeps {
  store: Store;
  invoke: Invoke;
  streams: StreamsApi;
  sql: Sql;
  log: Logger;
  now?: () => number;
  newId: () => string;
}

export type LiveController = ReturnType<typeof createLiveController>;

export function createLiveController(deps: LiveDeps) {
  const { store, invoke, streams, sql, log, newId } = deps;
  const now = deps.now ?? Date.now;
  const state = () => store.getState();
  const dispatch = store.dispatch;
  const r = parts.recorder.actions;
  const current = () => selectedCast(state().casts.list, state().team.value?.selectedCastId);

  // An output that fails just does not appear; the answer says whether it started.
  async function addOutput(command: "add_file_output" | "add_rtmp_output", request: object): Promise<boolean> {
    try {
      const output = await invoke(command, { request });
      dispatch(r.outputAdded(output, now()));
      return true;
    } catch {
      return false;
    }
  }
  const addFile = () => addOutput("add_file_output", { filename: recordingFileName(new Date(now())), path: null });
  const addRtmp = (feed: Feed) => addOutput("add_rtmp_output", { id: feed.id, url: feed.streamUrl });

  async function setRecorderStatus(status: "live" | "ended"): Promise<RecorderReply | null> {
    dispatch(r.loading());
    try {
      return await invoke("update_recorder_status", { request: status });
    } catch (error) {
      log.error(status === "live" ? "Update recorder to live" : "Update recorder to ended", error);
      dispatch(r.failed());
      return null;
    }
  }

  function feedErrorsOf(answer: StatusAnswer): FeedError[] {
    return (answer.feedErrors ?? []).map((e) => ({
      feedId: e.feedId,
      name: feedErrorName(e.code),
      ...(e.message ? { message: e.message } : {}),
      variant: "critical" as const,
    }));
  }

  // Feed errors and feeds of a status answer; the stream only on success.
  function took(answer: StatusAnswer) {
    const errors = feedErrorsOf(answer);
    for (const error of errors) log.error("Got feed error", error.feedId, error.name);
    if (errors.length > 0) dispatch(r.feedErrorsAdded(errors));
    for (const feed of answer.feeds ?? []) dispatch(parts.casts.actions.feedUpdated(feed));
    if (answer.success)
      dispatch(parts.casts.actions.updated({ ...answer.cast, feeds: answer.cast.feeds ?? answer.feeds }));
  }

  // Written only while recording to a file with everything a row needs.
  async function writeRecordingRow(completed: RecorderOutput | null, before: RootState) {
    const reply = before.recorder.reply;
    const done = fileDetails(completed);
    const file = done ?? fileDetails(fileOutputOf(reply));
    const startedAt = before.recorder.fileStartedAt;
    const teamId = before.team.value?.id;
    const studioId = before.studios.selectedId;
    if (!isRecordingToFile(reply) || startedAt === null || !teamId || !studioId || !file) return;
    const cast = selectedCast(before.casts.list, before.team.value?.selectedCastId);
    const endedAt = now();
    const row = {
      id: newId(),
      castId: cast?.id ?? null,
      durationMs: Math.round(typeof done?.durationMs === "number" ? done.durationMs : endedAt - startedAt),
      endedAt,
      filePath: `${file.path}/${file.filename}`,
      startedAt,
      studioId,
      teamId,
      title: castTitle(cast),
    };
    try {
      await insertRecording(sql, row);
      dispatch(r.lastEnded({ recordingId: row.id }));
      await reloadRecordings(teamId);
      log.info("Inserted recording entry");
    } catch (error) {
      log.error("Insert recording", error);
    }
  }

  async function reloadRecordings(teamId: string) {
    try {
      dispatch(parts.recordings.actions.firstPage(await firstPage(sql, teamId, kFirstPageAfterChange)));
    } catch (error) {
      log.error("Load recordings", error);
      dispatch(parts.recordings.actions.failed());
    }
  }

  async function goLive() {
    if (state().recorder.statusUpdating) return;
    dispatch(r.sequenceStarted({ clearLastEnded: true }));
    let failure: StatusError | null = null;
    try {
      const cast = current();
      let outputs: Promise<boolean>[];
      if (cast) {
        let answer: StatusAnswer;
        try {
          answer = await streams.castStatus(cast.id, "live");
        } catch (error) {
          failure = statusErrorOf(error);
          log.error("Go live", error);
          return;
        }
        took(answer);
        if (!answer.success) return void log.error("Failed to start cast because of feed errors");
        const live = (answer.feeds ?? answer.cast.feeds ?? []).filter(
          (f) => f.status === "live" && typeof f.streamUrl === "string" && f.streamUrl.length > 0,
        );
        // Issued in this order without waiting on one another.
        outputs = [...live.map(addRtmp), ...(answer.cast.recordAtStart ? [addFile()] : [])];
      } else {
        outputs = [addFile()];
      }
      const started = (await Promise.all(outputs)).filter(Boolean).length;
      if (started === 0) {
        failure = "recorder";
        return void log.error("No recorder output started; the recorder stays off");
      }
      const reply = await setRecorderStatus("live");
      if (!reply) {
        failure = "recorder";
        return;
      }
      dispatch(r.loaded(reply, now()));
      log.info(cast ? "Cast went live" : "Started recording");
    } finally {
      dispatch(r.sequenceFinished(failure));
    }
  }

  // When the recorder cannot be ended, each stream output is removed on its
  // own, so nothing keeps going to the destinations.
  async function stopStreamOutputs() {
    for (const output of state().recorder.reply?.currentState.outputs ?? []) {
      if (output.output.type !== "rtmp") continue;
      try {
        await invoke("remove_output", { id: output.id });
        dispatch(r.outputRemoved(output.id, now()));
      } catch {
        // Logged by the invoker; the next end tries again.
      }
    }
  }

  async function end() {
    if (state().recorder.statusUpdating) return;
    dispatch(r.sequenceStarted({ clearLastEnded: false }));
    const cast = current();
    const recorderSide = (async () => {
      const before = state();
      const reply = await setRecorderStatus("ended");
      if (!reply) return void (await stopStreamOutputs());
      const completed = reply.completedOutputs.find((o) => o.output.type === "file") ?? null;
      if (completed) await writeRecordingRow(completed, before);
      dispatch(r.loaded(reply, now()));
    })();
    const serviceSide = (async (): Promise<StatusError | null> => {
      if (!cast) return (void log.info("Ended recording"), null);
      try {
        const answer = await streams.castStatus(cast.id, "ended");
        took(answer);
        if (!answer.success) return (void log.error("Failed to end cast because of feed errors"), null);
        dispatch(r.lastEnded({ castId: cast.id }));
        dispatch(
          parts.toasts.actions.added({
            name: "postLiveFeedback",
            values: {
              castId: cast.id,
              durationMs: Math.max(0, now() - (timeOf(answer.cast.actualStartTime ?? cast.actualStartTime) ?? now())),
            },
          }),
        );
        log.info("Cast ended");
        return null;
      } catch (error) {
        log.error("End cast", error);
        return statusErrorOf(error);
      }
    })();
    const [, failure] = await Promise.all([recorderSide, serviceSide]);
    dispatch(r.sequenceFinished(failure));
  }

  // Only while live and not yet recording to a file.
  async function startRecordingMidStream() {
    const reply = state().recorder.reply;
    if (reply?.currentState.status !== "live" || fileOutputOf(reply)) return false;
    if (!(await addFile())) return false;
    log.info("Started recording to file mid-cast");
    return true;
  }

  async function stopRecordingMidStream() {
    const before = state();
    const file = fileOutputOf(before.recorder.reply);
    if (!file) return false;
    let removed: RecorderOutput;
    try {
      removed = await invoke("remove_output", { id: file.id });
    } catch {
      return false;
    }
    await writeRecordingRow(removed, before);
    dispatch(r.outputRemoved(file.id, now()));
    log.info("Stopped recording to file mid-cast");
    return true;
  }

  function feedFailed(feedId: string, error: unknown) {
    const code = error instanceof RequestError ? (error.data as { code?: unknown }).code : undefined;
    dispatch(r.feedErrorsAdded([{ feedId, name: feedErrorName(code, error), variant: "critical" }]));
  }

  // One feed of a live stream.
  async function feedGoLive(feedId: string) {
    const cast = current();
    const feed = cast?.feeds?.find((f) => f.id === feedId);
    if (cast?.status !== "live" || !feed || state().recorder.feedsLoading.includes(feedId)) return;
    dispatch(r.feedLoading({ feedId, loading: true }));
    try {
      const updated = await streams.feedStatus(feedId);
      dispatch(parts.casts.actions.feedUpdated(updated));
      if (typeof updated.streamUrl === "string" && updated.streamUrl) await addRtmp(updated);
      log.info("Feed went live");
    } catch (error) {
      feedFailed(feedId, error);
      log.error("Failed to start feed", error instanceof RequestError ? error.statusCode : error);
    } finally {
      dispatch(r.feedLoading({ feedId, loading: false }));
    }
  }

  // Feeds that come or go on the service while the stream is live.
  function feedCreated(feed: Feed) {
    const cast = current();
    if (cast?.id === feed.castId && cast.status === "live" && state().recorder.reply?.currentState.status === "live")
      void feedGoLive(feed.id);
  }
  async function feedDeleted(feed: Feed | undefined) {
    if (!feed || feed.status !== "live" || !feed.streamUrl) return;
    if (!state().recorder.reply?.currentState.outputs.some((o) => o.id === feed.id)) return;
    try {
      await invoke("remove_output", { id: feed.id });
      dispatch(r.outputRemoved(feed.id, now()));
    } catch {
      // Logged by the invoker.
    }
  }

  return {
    goLive,
    end,
    startRecordingMidStream,
    stopRecordingMidStream,
    feedGoLive,
    feedCreated,
    feedDeleted,
    reloadRecordings,
  };
}
