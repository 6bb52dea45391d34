import { createServer, type Server } from "node:http";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { createInvoker, type Logger } from "../ipc/invoker";
import type { RecorderOutput, RecorderReply } from "../ipc/schemas";
import type { Transport } from "../ipc/transport";
import { createClient } from "../service/request";
import { streamsApi } from "../service/streams";
import { createStore, parts } from "../store";
import type { Cast, Feed } from "../model/records";
import { sqliteFile } from "../test-support/sqlite";
import { createLiveController } from "./controller";
import { deleteStream } from "./setup";

// The service: a real HTTP server on 127.0.0.1 answering each path with the
// next scripted answer ("drop" closes the connection unanswered). Each answer
// closes its connection: a kept-alive one the server drops after five idle
// seconds (a loaded machine between two tests) would fail the next request,
// which a status change never repeats.
type Answer = { status: number; body?: unknown } | "drop";
let server: Server;
let base = "";
const script = new Map<string, Answer[]>();
const received: { path: string; body: unknown }[] = [];
beforeAll(async () => {
  server = createServer(async (request, response) => {
    let text = "";
    for await (const chunk of request) text += chunk;
    const key = `${request.method} ${request.url}`;
    received.push({ path: key, body: text ? JSON.parse(text) : undefined });
    const answer = script.get(key)?.shift() ?? { status: 404, body: { message: "not scripted" } };
    if (answer === "drop") return void request.socket.destroy();
    response.writeHead(answer.status, { "Content-Type": "application/json", Connection: "close" });
    response.end(answer.body === undefined ? "" : JSON.stringify(answer.body));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  base = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`;
});
afterAll(() => server.close());

// The core's recorder commands over the invoker's transport: outputs and
// status kept as the recorder keeps them; `failing` names refused commands.
function fakeRecorder(failing: string[] = []) {
  let status: "live" | "stopped" | "ended" = "stopped";
  let outputs: RecorderOutput[] = [];
  const calls: [string, Record<string, unknown>][] = [];
  const reply = (completed: RecorderOutput[] = []): RecorderReply => ({
    currentState: {
      audioSettings: { channels: 2, sampleRate: 48000, bitrate: 128000 },
      videoSettings: { width: 1920, height: 1080, framerate: 30, bitrate: 6000000 },
      outputs,
      status,
    },
    completedOutputs: completed,
  });
  const ended = (o: RecorderOutput): RecorderOutput => ({
    ...o,
    state: "Ended",
    output: o.output.type === "file" ? { ...o.output, durationMs: 4321 } : o.output,
  });
  const commands: Record<string, (args: Record<string, unknown>) => unknown> = {
    is_app_state_ready: () => true,
    add_file_output: ({ request }) => {
      const { filename } = request as { filename: string };
      const output: RecorderOutput = {
        id: `file::/home/u/Movies/${filename}`,
        output: { type: "file", path: "/home/u/Movies", filename },
        state: "Inactive",
      };
      outputs = [...outputs, output];
      return output;
    },
    add_rtmp_output: ({ request }) => {
      const { id, url } = request as { id: string; url: string };
      const output: RecorderOutput = { id, output: { type: "rtmp", url }, state: "Inactive" };
      outputs = [...outputs, output];
      return output;
    },
    remove_output: ({ id }) => {
      const output = outputs.find((o) => o.id === id);
      if (!output) throw { errorCode: "NotFound", message: "Output not found" };
      outputs = outputs.filter((o) => o !== output);
      return ended(output);
    },
    update_recorder_status: ({ request }) => {
      if (request === "live") return ((status = "live"), reply());
      const completed = outputs.map(ended);
      status = "stopped";
      outputs = [];
      return reply(completed);
    },
  };
  const transport: Transport = {
    label: "main",
    invoke: async (command, args) => {
      calls.push([command, args as Record<string, unknown>]);
      if (failing.includes(command)) throw { errorCode: "Error", errorType: "Recorder", message: `${command} refused` };
      return commands[command]!(args as Record<string, unknown>);
    },
    listen: async () => async () => {},
    emit: async () => {},
    emitTo: async () => {},
  };
  return {
    transport,
    calls,
    reply,
    get status() {
      return status;
    },
    get outputs() {
      return outputs;
    },
  };
}

const quiet = (): Logger => ({ warn: vi.fn(), error: vi.fn(), info: vi.fn() });
const feed = (id: string, fields: Partial<Feed> = {}): Feed => ({
  id,
  castId: "C1",
  destinationId: `d-${id}`,
  platform: "customrtmp",
  status: "created",
  updatedAt: "2026-01-01T00:00:00.000Z",
  ...fields,
});
const cast = (fields: Partial<Cast> = {}): Cast => ({
  id: "C1",
  status: "created",
  updatedAt: "2026-01-01T00:00:00.000Z",
  recordAtStart: false,
  feeds: [feed("f1", { title: "Morning show" })],
  ...fields,
});
const liveFeed = (id: string, url: string | null) =>
  feed(id, { status: "live", streamUrl: url, updatedAt: "2026-01-02T00:00:00.000Z" });

let databases: ReturnType<typeof sqliteFile>[] = [];
afterEach(() => {
  script.clear();
  received.length = 0;
  databases.forEach((d) => d.dispose());
  databases = [];
});

// A signed-in main window with one studio; `selected` stream when given.
function setup({ selected, failing }: { selected?: Cast; failing?: string[] } = {}) {
  const core = fakeRecorder(failing);
  const store = createStore();
  const log = quiet();
  const sql = sqliteFile();
  databases.push(sql);
  let clock = 1_000_000;
  let ids = 0;
  store.dispatch(
    parts.team.actions.loaded({
      id: "T1",
      createdAt: "",
      updatedAt: "",
      ownerUserId: "U",
      selectedCastId: selected?.id ?? null,
    }),
  );
  store.dispatch(parts.studios.actions.loaded([{ id: "S1", createdAt: "", updatedAt: "", guestLinkId: "G" }]));
  if (selected) store.dispatch(parts.casts.actions.loaded([selected]));
  store.dispatch(parts.recorder.actions.loaded(core.reply(), clock));
  const request = createClient({ restBase: () => `${base}/api`, token: async () => "TOKEN", sleep: async () => {} });
  const controller = createLiveController({
    store,
    invoke: createInvoker(core.transport, quiet()).invoke,
    streams: streamsApi(request),
    sql,
    log,
    now: () => clock,
    newId: () => `rec${++ids}`.padEnd(24, "0"),
  });
  return { core, store, log, sql, controller, advance: (ms: number) => void (clock += ms) };
}

const outputKinds = (outputs: RecorderOutput[]) =>
  outputs.map((o) => (o.output.type === "rtmp" ? `rtmp:${o.id}` : o.output.type)).sort();
const commandsSent = (calls: [string, unknown][]) => calls.map(([c]) => c).filter((c) => c !== "is_app_state_ready");

describe("going live", { timeout: 30_000 }, () => {
  const success = (feeds: Feed[], fields: Partial<Cast> = {}) => ({
    status: 200,
    body: {
      success: true,
      cast: cast({ status: "live", updatedAt: "2026-01-02T00:00:00.000Z", feeds, ...fields }),
      feeds,
      feedErrors: [],
    },
  });
  it.each<
    [
      string,
      { selected?: Cast; answer?: Answer; failing?: string[] },
      { status: string; outputs: string[]; error: string | null; feedErrors?: string[] },
    ]
  >([
    [
      "records with no stream selected, without asking the service",
      {},
      { status: "live", outputs: ["file"], error: null },
    ],
    [
      "does not call a recorder live whose file output failed",
      { failing: ["add_file_output"] },
      { status: "stopped", outputs: [], error: "recorder" },
    ],
    [
      "sends to each live feed that has an address",
      { selected: cast(), answer: success([liveFeed("f1", "rtmp://127.0.0.1/live/a"), liveFeed("f2", null)]) },
      { status: "live", outputs: ["rtmp:f1"], error: null },
    ],
    [
      "records too when the stream records at start",
      {
        selected: cast({ recordAtStart: true }),
        answer: success([liveFeed("f1", "rtmp://127.0.0.1/live/a")], { recordAtStart: true }),
      },
      { status: "live", outputs: ["file", "rtmp:f1"], error: null },
    ],
    [
      "leaves the recorder off when the service refuses with feed errors",
      {
        selected: cast(),
        answer: {
          status: 200,
          body: {
            success: false,
            cast: cast(),
            feeds: [],
            feedErrors: [
              { feedId: "f1", code: "platformStreamingNotEnabled" },
              { feedId: "f1", code: "somethingNew" },
            ],
          },
        },
      },
      { status: "stopped", outputs: [], error: null, feedErrors: ["f1:platformStreamingNotEnabled", "f1:server"] },
    ],
    [
      "leaves the recorder off when the service fails",
      { selected: cast(), answer: { status: 500, body: { message: "boom" } } },
      { status: "stopped", outputs: [], error: "server" },
    ],
    [
      "leaves the recorder off when the service cannot be reached",
      { selected: cast(), answer: "drop" },
      { status: "stopped", outputs: [], error: "network" },
    ],
    [
      "does not call a recorder live when no stream output started",
      { selected: cast(), answer: success([liveFeed("f1", "rtmp://127.0.0.1/live/a")]), failing: ["add_rtmp_output"] },
      { status: "stopped", outputs: [], error: "recorder" },
    ],
    [
      "reports a recorder that refuses to go live",
      {
        selected: cast(),
        answer: success([liveFeed("f1", "rtmp://127.0.0.1/live/a")]),
        failing: ["update_recorder_status"],
      },
      { status: "stopped", outputs: ["rtmp:f1"], error: "recorder" },
    ],
  ])("%s", async (_name, given, expected) => {
    const { core, store, controller } = setup(given);
    if (given.answer) script.set("POST /api/casts/C1/status", [given.answer]);
    await controller.goLive();
    expect(core.status).toBe(expected.status);
    expect(outputKinds(core.outputs)).toEqual(expected.outputs);
    const recorder = store.getState().recorder;
    expect(recorder.statusError).toBe(expected.error);
    expect(recorder.statusUpdating).toBe(false);
    expect(recorder.feedErrors.map((e) => `${e.feedId}:${e.name}`)).toEqual(expected.feedErrors ?? []);
    // What the interface shows follows what the recorder does.
    expect(recorder.reply?.currentState.status === "live").toBe(expected.status === "live");
    expect(received.map((r) => r.path)).toEqual(given.selected ? ["POST /api/casts/C1/status"] : []);
    if (given.selected) expect(received[0]?.body).toEqual({ nextStatus: "live" });
  });

  it("issues the outputs before the status, and names the file after the local time", async () => {
    const { core, controller } = setup({ selected: cast({ recordAtStart: true }) });
    script.set("POST /api/casts/C1/status", [
      success([liveFeed("f1", "rtmp://127.0.0.1/live/a")], { recordAtStart: true }),
    ]);
    await controller.goLive();
    expect(commandsSent(core.calls)).toEqual(["add_rtmp_output", "add_file_output", "update_recorder_status"]);
    const file = core.calls.find(([c]) => c === "add_file_output")?.[1] as {
      request: { filename: string; path: null };
    };
    expect(file.request.path).toBeNull();
    expect(file.request.filename).toMatch(/^Quillmoor \d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}\.mp4$/);
  });
});

describe("ending", { timeout: 30_000 }, () => {
  async function liveWithRecording(selected?: Cast) {
    const world = setup({ selected });
    if (selected)
      script.set("POST /api/casts/C1/status", [
        {
          status: 200,
          body: {
            success: true,
            cast: { ...selected, status: "live", actualStartTime: 1_000_000, updatedAt: "2026-01-02T00:00:00.000Z" },
            feeds: [liveFeed("f1", "rtmp://127.0.0.1/live/a")],
            feedErrors: [],
          },
        },
      ]);
    await world.controller.goLive();
    received.length = 0;
    world.advance(60_000);
    return world;
  }
  const rows = (sql: ReturnType<typeof sqliteFile>) =>
    sql.run("SELECT cast_id, duration_ms, file_path, started_at, studio_id, team_id, title FROM recordings;");

  it.each<[string, Answer[], { error: string | null; lastEndedCast: boolean }]>([
    [
      "a stream the service ends",
      [
        {
          status: 200,
          body: {
            success: true,
            cast: cast({ status: "ended", actualStartTime: 1_000_000, updatedAt: "2026-01-03T00:00:00.000Z" }),
            feeds: [],
            feedErrors: [],
          },
        },
      ],
      { error: null, lastEndedCast: true },
    ],
    ["a stream the service cannot be reached for", ["drop"], { error: "network", lastEndedCast: false }],
    [
      "a stream the service fails twice to end",
      [{ status: 503 }, { status: 503 }],
      { error: "server", lastEndedCast: false },
    ],
  ])("stops the recorder and keeps the recording of %s", async (_name, answers, expected) => {
    const { core, store, sql, controller } = await liveWithRecording(cast({ recordAtStart: true }));
    script.set("POST /api/casts/C1/status", [...answers]);
    await controller.end();
    expect(core.status).toBe("stopped");
    expect(core.outputs).toEqual([]);
    expect(rows(sql)).toEqual([
      {
        cast_id: "C1",
        duration_ms: 4321,
        file_path: expect.stringMatching(/^\/home\/u\/Movies\/Quillmoor .*\.mp4$/),
        started_at: 1_000_000,
        studio_id: "S1",
        team_id: "T1",
        title: "Morning show",
      },
    ]);
    const recorder = store.getState().recorder;
    expect(recorder.statusError).toBe(expected.error);
    expect(recorder.fileStartedAt).toBeNull();
    expect(recorder.lastEnded).toEqual({
      recordingId: "rec1".padEnd(24, "0"),
      ...(expected.lastEndedCast ? { castId: "C1" } : {}),
    });
    expect(store.getState().recordings.list.map((r) => r.id)).toEqual(["rec1".padEnd(24, "0")]);
    expect(store.getState().toasts.pending.some((t) => t.name === "postLiveFeedback")).toBe(expected.lastEndedCast);
    // One retry, and only for a failure of the service itself.
    expect(received.filter((r) => r.path === "POST /api/casts/C1/status")).toHaveLength(answers.length);
  });

  it("removes each stream output when the recorder cannot be ended", async () => {
    const { core, store, controller } = await liveWithRecording(cast({ recordAtStart: true }));
    script.set("POST /api/casts/C1/status", [
      { status: 200, body: { success: true, cast: cast({ status: "ended" }), feeds: [], feedErrors: [] } },
    ]);
    core.transport.invoke = ((original) => async (command: string, args?: unknown) => {
      if (command === "update_recorder_status") throw { errorCode: "Error", message: "refused" };
      return original(command, args);
    })(core.transport.invoke);
    await controller.end();
    expect(outputKinds(core.outputs)).toEqual(["file"]);
    expect(outputKinds(store.getState().recorder.reply!.currentState.outputs)).toEqual(["file"]);
    expect(store.getState().recorder.error).toBe(true);
  });

  it("ends a recording without a stream: no service call, a row without stream", async () => {
    const { core, sql, controller } = await liveWithRecording();
    await controller.end();
    expect(core.status).toBe("stopped");
    expect(received).toEqual([]);
    expect(rows(sql)).toEqual([expect.objectContaining({ cast_id: null, title: null, duration_ms: 4321 })]);
  });
});

describe("recording in the middle of a stream", { timeout: 30_000 }, () => {
  it("adds a file output while live, and its removal writes one row", async () => {
    const { core, store, sql, controller, advance } = setup({ selected: cast() });
    script.set("POST /api/casts/C1/status", [
      {
        status: 200,
        body: {
          success: true,
          cast: cast({ status: "live" }),
          feeds: [liveFeed("f1", "rtmp://127.0.0.1/live/a")],
          feedErrors: [],
        },
      },
    ]);
    await controller.goLive();
    expect(await controller.stopRecordingMidStream()).toBe(false);
    expect(await controller.startRecordingMidStream()).toBe(true);
    expect(await controller.startRecordingMidStream()).toBe(false);
    expect(outputKinds(core.outputs)).toEqual(["file", "rtmp:f1"]);
    expect(store.getState().recorder.fileStartedAt).toBe(1_000_000);
    advance(5_000);
    expect(await controller.stopRecordingMidStream()).toBe(true);
    expect(outputKinds(core.outputs)).toEqual(["rtmp:f1"]);
    expect(core.status).toBe("live");
    expect(sql.run("SELECT cast_id, duration_ms FROM recordings;")).toEqual([{ cast_id: "C1", duration_ms: 4321 }]);
    expect(store.getState().recorder.fileStartedAt).toBeNull();
  });

  it("does not start a file while the recorder is not live", async () => {
    const { core, controller } = setup();
    expect(await controller.startRecordingMidStream()).toBe(false);
    expect(commandsSent(core.calls)).toEqual([]);
  });
});

describe("single feeds while live", { timeout: 30_000 }, () => {
  it("sends to a feed that went live, and records its refusal otherwise", async () => {
    const selected = cast({ status: "live", feeds: [feed("f1"), feed("f2")] });
    const { core, store, controller } = setup({ selected });
    script.set("POST /api/feeds/f1/status", [{ status: 200, body: liveFeed("f1", "rtmp://127.0.0.1/live/one") }]);
    script.set("POST /api/feeds/f2/status", [
      { status: 400, body: { code: "platformOutsideGoLiveWindow", message: "too early" } },
    ]);
    await controller.feedGoLive("f1");
    await controller.feedGoLive("f2");
    expect(outputKinds(core.outputs)).toEqual(["rtmp:f1"]);
    expect(store.getState().casts.list[0]!.feeds!.find((f) => f.id === "f1")?.status).toBe("live");
    expect(store.getState().recorder.feedErrors).toEqual([
      { feedId: "f2", name: "platformOutsideGoLiveWindow", variant: "critical" },
    ]);
    expect(store.getState().recorder.feedsLoading).toEqual([]);
  });

  it("stops sending to a live feed deleted from the stream", async () => {
    const { core, controller } = setup({ selected: cast() });
    script.set("POST /api/casts/C1/status", [
      {
        status: 200,
        body: {
          success: true,
          cast: cast({ status: "live" }),
          feeds: [liveFeed("f1", "rtmp://127.0.0.1/live/a"), liveFeed("f2", "rtmp://127.0.0.1/live/b")],
          feedErrors: [],
        },
      },
    ]);
    await controller.goLive();
    await controller.feedDeleted(liveFeed("f2", "rtmp://127.0.0.1/live/b"));
    expect(outputKinds(core.outputs)).toEqual(["rtmp:f1"]);
    expect(core.status).toBe("live");
  });
});

describe("deleting a stream", { timeout: 30_000 }, () => {
  const request = () =>
    createClient({ restBase: () => `${base}/api`, token: async () => "TOKEN", sleep: async () => {} });
  const withFeeds = cast({
    feeds: [
      feed("yt", { platform: "youtube", platformId: "v1" }),
      feed("rt", { platform: "customrtmp" }),
      feed("fb", { platform: "facebook", platformId: "e1" }),
    ],
  });
  const deleteCast = (streams: ReturnType<typeof request>) => (id: string) =>
    streams({ method: "DELETE", url: `/casts/${id}` });

  it("deletes the feeds, on their platforms as chosen, then the stream", async () => {
    for (const id of ["yt", "rt", "fb"]) script.set(`DELETE /api/feeds/${id}`, [{ status: 204 }]);
    script.set("DELETE /api/casts/C1", [{ status: 204 }]);
    const client = request();
    const outcome = await deleteStream(
      streamsApi(client),
      deleteCast(client),
      withFeeds,
      (f) => f.id !== "fb",
      quiet(),
    );
    expect(outcome).toEqual({ feedErrors: {}, castDeleted: true });
    const bodies = Object.fromEntries(
      received.filter((r) => r.path.startsWith("DELETE /api/feeds/")).map((r) => [r.path.slice(18), r.body]),
    );
    // Nothing exists on the platform for a custom RTMP feed.
    expect(bodies).toEqual({
      yt: { deleteOnPlatform: true },
      rt: { deleteOnPlatform: false },
      fb: { deleteOnPlatform: false },
    });
    expect(received.at(-1)?.path).toBe("DELETE /api/casts/C1");
  });

  it("keeps the stream while any feed could not be deleted", async () => {
    script.set("DELETE /api/feeds/yt", [{ status: 204 }]);
    script.set("DELETE /api/feeds/rt", [{ status: 500, body: { message: "boom" } }]);
    script.set("DELETE /api/feeds/fb", [{ status: 204 }]);
    const client = request();
    const outcome = await deleteStream(streamsApi(client), deleteCast(client), withFeeds, () => true, quiet());
    expect(Object.keys(outcome.feedErrors)).toEqual(["rt"]);
    expect(outcome.castDeleted).toBe(false);
    expect(received.some((r) => r.path === "DELETE /api/casts/C1")).toBe(false);
  });
});
