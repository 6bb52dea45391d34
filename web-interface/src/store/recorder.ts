// The recorder as the interface knows it: the core's last reply, the go-live
// and end sequences in flight, the errors of the last one and of each feed,
// and when the current recording to a file began.
import { createSlice, type PayloadAction } from "@reduxjs/toolkit";
import type { RecorderOutput, RecorderReply } from "../ipc/schemas";

export type StatusError = "network" | "server" | "recorder";
export type FeedErrorVariant = "critical" | "caution";
export interface FeedError {
  feedId: string;
  name: string;
  message?: string;
  variant: FeedErrorVariant;
}
export interface LastEnded {
  castId?: string;
  recordingId?: string;
}

export interface RecorderPart {
  reply: RecorderReply | null;
  // True while a status, restart or configuration change runs.
  loading: boolean;
  error: boolean;
  statusUpdating: boolean;
  statusError: StatusError | null;
  feedErrors: FeedError[];
  feedsLoading: string[];
  fileStartedAt: number | null;
  // The file output whose recording began at `fileStartedAt`.
  fileOutputId: string | null;
  lastEnded: LastEnded;
  // The user chose "Create new recording": the title bar offers "Record".
  newRecordingChosen: boolean;
}

const initialState: RecorderPart = {
  reply: null,
  loading: false,
  error: false,
  statusUpdating: false,
  statusError: null,
  feedErrors: [],
  feedsLoading: [],
  fileStartedAt: null,
  fileOutputId: null,
  lastEnded: {},
  newRecordingChosen: false,
};

export interface FileDetails {
  path: string;
  filename: string;
  durationMs?: number | null;
}
export const fileDetails = (output: RecorderOutput | null | undefined): FileDetails | null =>
  output?.output.type === "file" ? (output.output as FileDetails) : null;

export const outputsOf = (reply: RecorderReply | null) => reply?.currentState.outputs ?? [];
export const fileOutputOf = (reply: RecorderReply | null) =>
  outputsOf(reply).find((o) => o.output.type === "file") ?? null;
// Recording to a file: the recorder is live and one of its outputs is a file.
export const isRecordingToFile = (reply: RecorderReply | null) =>
  reply?.currentState.status === "live" && fileOutputOf(reply) !== null;

// The start follows the recorder: now when recording to a file has just
// begun, none when it has just ended. Each recording is its own file output:
// a reply that shows another one than the start was taken for (a recording
// ended and begun again between two replies) starts the count anew.
function settleStart(state: RecorderPart, at: number) {
  const file = isRecordingToFile(state.reply) ? fileOutputOf(state.reply) : null;
  if (!file) {
    state.fileStartedAt = null;
    state.fileOutputId = null;
  } else if (state.fileOutputId !== file.id || state.fileStartedAt === null) {
    state.fileStartedAt = at;
    state.fileOutputId = file.id;
  }
}

const stamped = <T>(value: T, at = Date.now()) => ({ payload: { value, at } });

export const recorder = createSlice({
  name: "recorder",
  initialState,
  reducers: {
    loading: (state) => void (state.loading = true),
    loaded: {
      reducer: (state, action: PayloadAction<{ value: RecorderReply; at: number }>) => {
        state.reply = action.payload.value;
        state.loading = false;
        state.error = false;
        settleStart(state, action.payload.at);
      },
      prepare: (reply: RecorderReply, at?: number) => stamped(reply, at),
    },
    // Keeps the last known state.
    failed: (state) => void ((state.loading = false), (state.error = true)),
    outputAdded: {
      reducer: (state, action: PayloadAction<{ value: RecorderOutput; at: number }>) => {
        if (!state.reply) return;
        const outputs = state.reply.currentState.outputs.filter((o) => o.id !== action.payload.value.id);
        state.reply.currentState.outputs = [...outputs, action.payload.value];
        settleStart(state, action.payload.at);
      },
      prepare: (output: RecorderOutput, at?: number) => stamped(output, at),
    },
    outputRemoved: {
      reducer: (state, action: PayloadAction<{ value: string; at: number }>) => {
        if (!state.reply) return;
        state.reply.currentState.outputs = state.reply.currentState.outputs.filter(
          (o) => o.id !== action.payload.value,
        );
        settleStart(state, action.payload.at);
      },
      prepare: (id: string, at?: number) => stamped(id, at),
    },
    // The start this page noted for the running recording before it was
    // loaded again; taken only for the same file output.
    startRestored: (state, action: PayloadAction<{ outputId: string; at: number }>) => {
      const { outputId, at } = action.payload;
      if (
        state.fileOutputId === outputId &&
        Number.isFinite(at) &&
        state.fileStartedAt !== null &&
        at <= state.fileStartedAt
      )
        state.fileStartedAt = at;
    },
    // A go-live or end sequence begins: the errors of the last one go.
    sequenceStarted: (state, action: PayloadAction<{ clearLastEnded: boolean }>) => {
      state.statusUpdating = true;
      state.statusError = null;
      state.feedErrors = [];
      if (action.payload.clearLastEnded) state.lastEnded = {};
    },
    sequenceFinished: (state, action: PayloadAction<StatusError | null>) => {
      state.statusUpdating = false;
      state.statusError = action.payload;
    },
    statusError: (state, action: PayloadAction<StatusError | null>) => void (state.statusError = action.payload),
    // At most one error per feed and name.
    feedErrorsAdded: (state, action: PayloadAction<FeedError[]>) => {
      for (const error of action.payload) {
        const index = state.feedErrors.findIndex((e) => e.feedId === error.feedId && e.name === error.name);
        if (index < 0) state.feedErrors.push(error);
        else state.feedErrors[index] = error;
      }
    },
    feedErrorsRemoved: (state, action: PayloadAction<{ feedIds?: string[]; names?: string[] }>) => {
      const { feedIds, names } = action.payload;
      state.feedErrors = state.feedErrors.filter(
        (e) => !((!feedIds || feedIds.includes(e.feedId)) && (!names || names.includes(e.name))),
      );
    },
    feedLoading: (state, action: PayloadAction<{ feedId: string; loading: boolean }>) => {
      const others = state.feedsLoading.filter((id) => id !== action.payload.feedId);
      state.feedsLoading = action.payload.loading ? [...others, action.payload.feedId] : others;
    },
    lastEnded: (state, action: PayloadAction<LastEnded>) =>
      void (state.lastEnded = { ...state.lastEnded, ...action.payload }),
    lastEndedCleared: (state) => void (state.lastEnded = {}),
    newRecordingChosen: (state, action: PayloadAction<boolean>) => void (state.newRecordingChosen = action.payload),
  },
});
