// Two real programs as two participants of one studio (started as the
// two-program suite starts them), each figure beside its floor in the same run:
// - glass to glass: A's flashing stand-in camera (white in the odd periods of
//   the wall clock, black in the even ones) until B's render view shows the
//   change, read back from B's X server; the floor is the same camera sent
//   through a bare pair of webrtcbin pipelines with the peers' latencies and
//   the publisher's encoder chain, shown in a window of an X server of its
//   own and read back the same way;
// - self-view: the same camera in A's own render view; the floor is the
//   camera straight into a window of an X server of its own;
// - where the time goes: both programs keep their live frames' stage times
//   (QUILLMOOR_LATENCY_TRACE), read when they end, and the medians of each
//   step are printed;
// - edit latency: a studio edit sent to A until B's studio holds it (and,
//   beside it, until the relay passes A's change on); the floor is a bare
//   websocket round trip of a change through the same relay.
// Each side and its floor are measured in turns (DUO_BENCH_ROUNDS, 5), so
// that the load the machine carries weighs on both alike; the load average
// is printed. Medians and 99th percentiles, and their ratios, are printed;
// the targets are reported as met or missed. The run fails only when it
// cannot measure.
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { existsSync, readFileSync, rmSync } from "node:fs";
import { cpus as processors, loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { endProgram, screenBoxOf, startParticipant, studioOf } from "../e2e/duo-support.mjs";
import {
  joinStudioRelay,
  requirements,
  screenCapture,
  serviceStudioId,
  startLocalService,
  startXvfb,
  stop,
  waitForFile,
} from "../e2e/support.mjs";

const kFlashingCamera = "Quillmoor Flashing Camera";
// As the stand-in camera flashes (test_devices.hpp).
const kFlashPeriodMs = 512;
const flips = Number(process.env.DUO_BENCH_FLIPS ?? 300);
const edits = Number(process.env.DUO_BENCH_EDITS ?? 300);
const rounds = Math.max(1, Number(process.env.DUO_BENCH_ROUNDS ?? 5));
// The camera's frame interval (it runs at 30 frames a second).
const kFrameIntervalMs = 1000 / 30;
const cpus = processors().length;
const pairWindow = process.env.QUILLMOOR_WEBRTC_PAIR_WINDOW;
const kWatched = 8;
const kTraceVariable = "QUILLMOOR_LATENCY_TRACE";

const now = () => performance.timeOrigin + performance.now();
const percentile = (values, p) => {
  const sorted = [...values].sort((x, y) => x - y);
  return sorted[Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)))];
};

// The flashes seen at (x, y) of an X server: a square of kWatched pixels
// captured 200 times a second. Each change from dark to bright (or back)
// is timed from the start of the period of the wall clock that made it.
async function flashLatencies(display, { x, y }, count) {
  const frame = kWatched * kWatched;
  const watcher = spawn(
    "gst-launch-1.0",
    [
      "-q",
      ...screenCapture(display, { x, y, width: kWatched, height: kWatched }),
      "!",
      "video/x-raw,framerate=200/1",
      "!",
      "videoconvert",
      "!",
      "video/x-raw,format=GRAY8",
      "!",
      "fdsink",
      "fd=1",
      "sync=false",
    ],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  let errors = "";
  watcher.stderr.on("data", (chunk) => (errors += chunk));
  const latencies = [];
  try {
    await new Promise((done, fail) => {
      let pending = Buffer.alloc(0);
      let bright = null;
      let last = now();
      const stalled = setInterval(() => {
        if (now() - last > 5_000)
          fail(new Error(`no change at ${x},${y} of ${display} for 5 s after ${latencies.length} flashes ${errors}`));
      }, 500);
      watcher.on("exit", (code) => (clearInterval(stalled), fail(new Error(`the watcher ended (${code}): ${errors}`))));
      watcher.stdout.on("data", (chunk) => {
        const seen = now();
        pending = Buffer.concat([pending, chunk]);
        for (; pending.length >= frame; pending = pending.subarray(frame)) {
          let sum = 0;
          for (let i = 0; i < frame; i++) sum += pending[i];
          const mean = sum / frame;
          const next = mean > 160 ? true : mean < 96 ? false : bright;
          if (next === bright || next === null) continue;
          // The first look only says where the flashing stands.
          if (bright !== null) {
            const period = Math.floor(seen / kFlashPeriodMs);
            const started = (period % 2 === 1) === next ? period : period - 1;
            latencies.push(seen - started * kFlashPeriodMs);
          }
          bright = next;
          last = seen;
          if (latencies.length === count) return (clearInterval(stalled), done());
        }
      });
    });
  } finally {
    watcher.kill("SIGKILL");
  }
  return latencies;
}

// A floor on an X server of its own, its window at the top left, kept
// running for the whole run: "pair" for the bare webrtcbin pair, "direct"
// for the camera straight into the window.
async function startFloor(mode) {
  const xvfb = await startXvfb();
  const program = spawn(pairWindow, mode === "direct" ? ["direct"] : [], {
    stdio: ["pipe", "pipe", "pipe"],
    env: { ...process.env, DISPLAY: xvfb.display },
  });
  const floor = { xvfb, program, centre: { x: 160 - kWatched / 2, y: 120 - kWatched / 2 } };
  try {
    await new Promise((done, fail) => {
      program.stdout.on("data", (chunk) => String(chunk).includes("playing") && done());
      program.on("exit", (code) => fail(new Error(`the ${mode} floor ended (${code})`)));
    });
    // The window's first picture is no flash of the camera's.
    await flashLatencies(xvfb.display, floor.centre, 2);
  } catch (error) {
    await stopFloor(floor);
    throw error;
  }
  return floor;
}

async function stopFloor(floor) {
  floor.program.stdin.end();
  floor.program.kill("SIGKILL");
  await stop(floor.xvfb);
}

// A change sent on the relay's socket and relayed back to it; `relayed`
// awaits the relay of a participant's change to the node `id`.
function bareRoundTrips(socket) {
  const waiting = new Map();
  const watched = new Map();
  socket.on("message", (data) => {
    const message = JSON.parse(String(data));
    if (message.kind !== "msg" || message.body?.type !== "stateChanged") return;
    waiting.get(message.body.data?.key)?.();
    watched.get(message.body.data?.id)?.();
  });
  const roundTrip = (change) =>
    new Promise((done, fail) => {
      const key = randomUUID();
      const timer = setTimeout(() => fail(new Error("the relay did not relay the change back")), 20_000);
      const started = now();
      waiting.set(key, () => (clearTimeout(timer), waiting.delete(key), done(now() - started)));
      socket.send(
        JSON.stringify({
          kind: "msg",
          id: randomUUID(),
          body: { type: "appendStateChange", data: { ...change, key } },
        }),
      );
    });
  const relayed = (id) => new Promise((done) => watched.set(id, () => (watched.delete(id), done(now()))));
  return { roundTrip, relayed };
}

async function textNode(participant, text) {
  const added = await participant.core.call("add_text_source", {
    args: { text, fontSize: 48, fontColor: [255, 255, 255, 255] },
  });
  if (!added.ok) throw new Error(`no text source: ${JSON.stringify(added)}`);
  const event = await participant.core.action("studioState", 30_000, (e) =>
    e.activeSourceNodes.some((n) => n.source.type === "text" && n.source.text === text),
  );
  return event.activeSourceNodes.find((n) => n.source.type === "text" && n.source.text === text).node.id;
}

const median = (values) => (values.length ? percentile(values, 0.5) : NaN);

// The stage records a program wrote (see shared_lib/debug/latency_trace.hpp).
function readTrace(path) {
  if (!path || !existsSync(path)) return [];
  return readFileSync(path, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

// The first record of `records` (sorted by time) at or after `at`.
function firstFrom(records, at) {
  let low = 0;
  let high = records.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (records[middle].at < at) low = middle + 1;
    else high = middle;
  }
  return records[low];
}

// The medians (ms) of each step a frame of `track` took in one program: by
// its key inside a pipeline, and from its upload to the first rendered
// frame handed to the window after it (the render draws each source's
// newest texture), and on to that frame's painting.
function stageMedians(records, track, steps) {
  const of = (stage) => records.filter((r) => r.stage === stage && r.track.includes(track));
  const byFrame = (list) => {
    const map = new Map();
    for (const r of list) if (!map.has(r.frame)) map.set(r.frame, r);
    return map;
  };
  const out = {};
  for (const [from, to] of steps) {
    const later = byFrame(of(to));
    const spans = [];
    for (const r of byFrame(of(from)).values()) {
      const next = later.get(r.frame);
      if (next) spans.push((next.at - r.at) / 1e6);
    }
    out[`${from}_to_${to}`] = median(spans);
  }
  const uploaded = of("uploaded");
  const drawn = records.filter((r) => r.stage === "drawn").sort((x, y) => x.at - y.at);
  const painted = byFrame(records.filter((r) => r.stage === "presented"));
  const toDrawn = [];
  const toPainted = [];
  for (const r of uploaded) {
    const handed = firstFrom(drawn, r.at);
    if (!handed) continue;
    toDrawn.push((handed.at - r.at) / 1e6);
    const shown = painted.get(handed.frame);
    if (shown) toPainted.push((shown.at - handed.at) / 1e6);
  }
  out.uploaded_to_drawn = median(toDrawn);
  out.drawn_to_presented = median(toPainted);
  return out;
}

function printStages(name, stages) {
  console.log(
    `${name}: ${Object.entries(stages)
      .map(([k, v]) => `${k}_ms=${Number.isFinite(v) ? v.toFixed(1) : "none"}`)
      .join(" ")}`,
  );
}

// Measures each side in turns with its floor, `count` flashes each in all.
async function interleaved(count, sides) {
  const seen = sides.map(() => []);
  for (let round = 0; round < rounds; round++) {
    const share = Math.ceil((count * (round + 1)) / rounds) - Math.ceil((count * round) / rounds);
    for (const [i, side] of sides.entries()) seen[i].push(...(await side(share)));
  }
  return seen;
}

function report(name, unit, subject, floor) {
  const figures = {
    [`${name}_median_${unit}`]: percentile(subject, 0.5),
    [`${name}_p99_${unit}`]: percentile(subject, 0.99),
    [`floor_median_${unit}`]: percentile(floor, 0.5),
    [`floor_p99_${unit}`]: percentile(floor, 0.99),
  };
  figures.ratio_median = figures[`${name}_median_${unit}`] / figures[`floor_median_${unit}`];
  figures.ratio_p99 = figures[`${name}_p99_${unit}`] / figures[`floor_p99_${unit}`];
  figures.samples = subject.length;
  console.log(
    `${name}: ${Object.entries(figures)
      .map(([k, v]) => `${k}=${Number.isInteger(v) ? v : v.toFixed(2)}`)
      .join(" ")}`,
  );
  return figures;
}

// The median (ms) of how long after its key time `stage` saw the packets of
// `track`.
function sinceKey(records, stage, track) {
  return median(records.filter((r) => r.stage === stage && r.track.includes(track)).map((r) => (r.at - r.frame) / 1e6));
}

// Where glass to glass went: the medians of each step on A, in the relay
// and on B, and what they leave unaccounted.
function printAllStages(video, traceA, traceB, traceRelay) {
  const sideA = stageMedians(traceA, kFlashingCamera, [["queued", "uploaded"]]);
  // The stream A publishes is named after its track, not the camera.
  const published = stageMedians(traceA, "", [
    ["read_back", "encoded"],
    ["encoded", "sent"],
    ["sent", "transmitted"],
  ]);
  // The published stream reads the camera's own texture: how long its
  // newest upload waited for the read.
  const uploads = traceA
    .filter((r) => r.stage === "uploaded" && r.track.includes(kFlashingCamera))
    .sort((x, y) => x.at - y.at);
  const waited = [];
  for (const r of traceA.filter((r) => r.stage === "read_back")) {
    const next = firstFrom(uploads, r.at);
    const index = next ? uploads.indexOf(next) - 1 : uploads.length - 1;
    if (index >= 0) waited.push((r.at - uploads[index].at) / 1e6);
  }
  sideA.uploaded_to_read_back = median(waited);
  sideA.read_back_to_encoded = published.read_back_to_encoded;
  sideA.encoded_to_sent = published.encoded_to_sent;
  // Until its peer connection's transport hands the packet to the network.
  sideA.sent_to_transmitted = published.sent_to_transmitted;
  // A frame's key is its capture time: how old it was when it entered.
  sideA.captured_to_queued = median(
    traceA.filter((r) => r.stage === "queued" && r.track.includes(kFlashingCamera)).map((r) => (r.at - r.frame) / 1e6),
  );
  printStages("stages_a", sideA);
  const sideB = stageMedians(traceB, "webrtc_subscriber", [
    ["received", "decoded"],
    ["decoded", "queued"],
    ["queued", "uploaded"],
  ]);
  // A packet's key on arriving is the time its jitter buffer gives it (its
  // arrival, smoothed): how long B holds it before its decoder.
  sideB.arrived_to_received = sinceKey(traceB, "received", "webrtc_subscriber");
  printStages("stages_b", sideB);
  // The relay: from a packet's arrival out of its receiving jitter buffer,
  // and on to its leaving for B.
  const relay = {
    arrived_to_received: sinceKey(traceRelay, "received", "relay"),
    arrived_to_transmitted: sinceKey(traceRelay, "transmitted", "relay"),
  };
  printStages("stages_relay", relay);
  const accounted = [
    relay.arrived_to_transmitted,
    sideA.sent_to_transmitted,
    sideA.captured_to_queued,
    sideA.queued_to_uploaded,
    sideA.uploaded_to_read_back,
    sideA.read_back_to_encoded,
    sideA.encoded_to_sent,
    ...Object.values(sideB),
  ].filter(Number.isFinite);
  console.log(
    `glass_to_glass_unaccounted_ms=${(video.glass_to_glass_median_ms - accounted.reduce((x, y) => x + y, 0)).toFixed(1)} ` +
      "(the wires between A, the relay and B, and the screens' own capture)",
  );
}

// Where self-view went on A: a camera frame from its capture until the X
// server holds the window's picture of it. Each step is timed from a frame
// to the first record of the next stage at or after it (the render draws
// each source's newest texture; every later step follows the frame the
// engine drew), and what the steps leave unaccounted is the flash's way
// into the camera's frame and the screen capture's own delay.
function printSelfViewStages(selfView, traceA) {
  const camera = (stage) => traceA.filter((r) => r.stage === stage && r.track.includes(kFlashingCamera));
  const window = (stage) => traceA.filter((r) => r.stage === stage && r.track === "window").sort((x, y) => x.at - y.at);
  const byFrame = (list) => new Map(list.map((r) => [r.frame, r]));
  const queued = byFrame(camera("queued"));
  const rendered = window("rendered");
  const drawn = window("drawn");
  const presented = byFrame(window("presented"));
  const shown = byFrame(window("shown"));
  const steps = {
    captured_to_queued: [],
    queued_to_uploaded: [],
    uploaded_to_rendered: [],
    rendered_to_drawn: [],
    drawn_to_presented: [],
    presented_to_shown: [],
  };
  for (const upload of camera("uploaded")) {
    const entered = queued.get(upload.frame);
    if (!entered) continue;
    const render = firstFrom(rendered, upload.at);
    const handed = render && firstFrom(drawn, render.at);
    const painted = handed && presented.get(handed.frame);
    const held = painted && shown.get(painted.frame);
    if (!held) continue;
    steps.captured_to_queued.push((entered.at - upload.frame) / 1e6);
    steps.queued_to_uploaded.push((upload.at - entered.at) / 1e6);
    steps.uploaded_to_rendered.push((render.at - upload.at) / 1e6);
    steps.rendered_to_drawn.push((handed.at - render.at) / 1e6);
    steps.drawn_to_presented.push((painted.at - handed.at) / 1e6);
    steps.presented_to_shown.push((held.at - painted.at) / 1e6);
  }
  const medians = Object.fromEntries(Object.entries(steps).map(([k, v]) => [k, median(v)]));
  medians.captured_to_shown = median(
    steps.captured_to_queued.map((_, i) => Object.values(steps).reduce((sum, list) => sum + list[i], 0)),
  );
  printStages("stages_self_view", medians);
  console.log(
    `self_view_frames_traced=${steps.captured_to_queued.length} ` +
      `self_view_unaccounted_ms=${(selfView.self_view_median_ms - medians.captured_to_shown).toFixed(1)} ` +
      "(the flash's way into the camera's frame and the screen capture's own delay)",
  );
}

async function main() {
  const skipped = [];
  if (!requirements({ skip: (why) => skipped.push(why) })) throw new Error(skipped.join("; "));
  if (!pairWindow) throw new Error("QUILLMOOR_WEBRTC_PAIR_WINDOW names no program");
  // The relay (the service's child) keeps its stage times too: how long a
  // packet stays in it, from its arrival to its leaving for B.
  const relayTrace = join(tmpdir(), `duo-bench-relay-trace-${process.pid}.jsonl`);
  rmSync(relayTrace, { force: true });
  process.env[kTraceVariable] = relayTrace;
  const service = await startLocalService().finally(() => delete process.env[kTraceVariable]);
  const participants = [];
  let stagesOf = null;
  const floors = [];
  try {
    const studioId = await serviceStudioId(service);
    participants.push(
      ...(await Promise.all([
        startParticipant("a", service, studioId, { traceLatency: true }),
        startParticipant("b", service, studioId, { traceLatency: true }),
      ])),
    );
    const [a, b] = participants;

    // Glass to glass: A's flashing camera in B's render view.
    const added = await a.core.call("add_extra_camera_source", {
      args: { deviceName: kFlashingCamera, videoConstraints: { width: 320, height: 240, framerate: 30 } },
    });
    if (!added.ok) throw new Error(`A has no flashing camera: ${JSON.stringify(added)}`);
    const shown = await b.core.action("studioState", 60_000, (e) =>
      e.activeSourceNodes.some((n) => n.source.video?.deviceName === kFlashingCamera && n.rect),
    );
    const box = screenBoxOf(
      b,
      shown.activeSourceNodes.find((n) => n.source.video?.deviceName === kFlashingCamera).rect,
    );
    const centre = {
      x: Math.round(box.x + box.width / 2 - kWatched / 2),
      y: Math.round(box.y + box.height / 2 - kWatched / 2),
    };
    // B shows A's picture once it flashes there.
    for (let attempt = 1; ; attempt++) {
      try {
        await flashLatencies(b.xvfb.display, centre, 2);
        break;
      } catch (error) {
        if (attempt === 12) throw error;
      }
    }
    // A's own render view of the camera.
    const own = await a.core.action("studioState", 60_000, (e) =>
      e.activeSourceNodes.some((n) => n.source.video?.deviceName === kFlashingCamera && n.rect),
    );
    const ownBox = screenBoxOf(
      a,
      own.activeSourceNodes.find((n) => n.source.video?.deviceName === kFlashingCamera).rect,
    );
    const ownCentre = {
      x: Math.round(ownBox.x + ownBox.width / 2 - kWatched / 2),
      y: Math.round(ownBox.y + ownBox.height / 2 - kWatched / 2),
    };
    floors.push(await startFloor("pair"), await startFloor("direct"));
    const [pair, direct] = floors;
    const load = [loadavg()[0]];
    const [seen, floorSeen, ownSeen, directSeen] = await interleaved(flips, [
      (n) => flashLatencies(b.xvfb.display, centre, n),
      (n) => flashLatencies(pair.xvfb.display, pair.centre, n),
      (n) => flashLatencies(a.xvfb.display, ownCentre, n),
      (n) => flashLatencies(direct.xvfb.display, direct.centre, n),
    ]);
    load.push(loadavg()[0]);
    console.log(`load average (1 min) ${load.map((l) => l.toFixed(1)).join(" -> ")} on ${cpus} processors`);
    const video = report("glass_to_glass", "ms", seen, floorSeen);
    const selfView = report("self_view", "ms", ownSeen, directSeen);

    // Edit latency: A moves its node, B's studio holds the move; the floor's
    // changes show and hide another node.
    const moved = await textNode(a, "Moved by A");
    const toggled = await textNode(a, "Toggled by the floor");
    await Promise.all(participants.map((p) => studioOf(p)));
    const socket = await joinStudioRelay(service, studioId, "bench-floor");
    await new Promise((done, fail) => (socket.once("message", done), socket.once("error", fail)));
    const { roundTrip, relayed } = bareRoundTrips(socket);
    const edited = [];
    const floorEdited = [];
    // Where an edit's time goes: until the relay passes A's change on.
    const untilRelayed = [];
    for (let i = 1; i <= edits; i++) {
      const x = 1000 + i;
      const from = b.core.received.length;
      const relay = relayed(moved);
      const started = now();
      const answer = await a.core.call("set_node_position", { id: moved, x, y: 0, finished: true });
      if (!answer.ok) throw new Error(`set_node_position: ${JSON.stringify(answer)}`);
      await b.core.nextEvent(
        "studio_event",
        20_000,
        (e) => e.type === "studioState" && e.studio.graph.nodes[moved]?.graphics.x === x,
        from,
      );
      edited.push(now() - started);
      untilRelayed.push((await relay) - started);
      floorEdited.push(await roundTrip({ type: "setNodeActive", id: toggled, active: i % 2 === 0 }));
    }
    socket.close();
    const edit = report("edit", "ms", edited, floorEdited);
    report("edit_until_relayed", "ms", untilRelayed, floorEdited);

    const verdict = (met, text) => console.log(`${met ? "met" : "MISSED"}: ${text}`);
    verdict(
      video.ratio_median <= 1.3,
      `glass to glass within 1.3x of the floor (median ratio ${video.ratio_median.toFixed(2)})`,
    );
    const ownAbove = selfView.self_view_median_ms - selfView.floor_median_ms;
    verdict(
      ownAbove <= 2 * kFrameIntervalMs,
      `self-view within 2 frame intervals (${(2 * kFrameIntervalMs).toFixed(1)} ms) above the floor (median ${ownAbove.toFixed(1)} ms above)`,
    );
    const above = edit.edit_median_ms - edit.floor_median_ms;
    verdict(above <= 20, `edit latency within 20 ms above the floor (median ${above.toFixed(2)} ms above)`);

    // Where the time went, from the programs' own records once they ended.
    for (const participant of participants) {
      participant.core.socket.close();
      participant.status = await endProgram(participant.program);
    }
    const [traceA, traceB] = participants.map((p) => readTrace(p.latencyTrace));
    if (!traceA.length || !traceB.length) throw new Error("a program wrote no latency trace");
    printSelfViewStages(selfView, traceA);
    stagesOf = (traceRelay) => printAllStages(video, traceA, traceB, traceRelay);
  } finally {
    for (const participant of participants) {
      participant.core.socket.close();
      if (participant.status === undefined) await endProgram(participant.program);
      rmSync(participant.home, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
      await stop(participant.xvfb);
    }
    for (const floor of floors) await stopFloor(floor);
    await stop(service);
  }
  // The relay writes its records as it ends, with the service.
  await waitForFile(relayTrace, 20_000).catch(() => undefined);
  stagesOf?.(readTrace(relayTrace));
  rmSync(relayTrace, { force: true });
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(`The two-program benchmark could not measure: ${error.stack ?? error}`);
    process.exit(1);
  },
);
