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
// - where the time goes: both programs and the relay keep their live frames'
//   stage times (QUILLMOOR_LATENCY_TRACE), read when they end; each frame A
//   sent is followed by its RTP key across the processes, and the medians of
//   each step are printed;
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
import { copyFileSync, existsSync, mkdirSync, readFileSync, rmSync } from "node:fs";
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
const keptTraces = process.env.DUO_BENCH_TRACE_DIR;
if (keptTraces) mkdirSync(keptTraces, { recursive: true });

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

// The index of the first record of `records` (sorted by time) at or after
// `at` (their length when none is).
function firstIndexFrom(records, at) {
  let low = 0;
  let high = records.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (records[middle].at < at) low = middle + 1;
    else high = middle;
  }
  return low;
}

// The first record of `records` (sorted by time) at or after `at`.
const firstFrom = (records, at) => records[firstIndexFrom(records, at)];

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

// The last time each frame passed `stage` in `records` (a frame's packets
// pass one by one: it has passed once its last one has), by `keyOf`; or the
// first, for a stage a frame passes again whole (drawn once more, unchanged).
function lastPassed(records, stage, track, keyOf, { first = false } = {}) {
  const out = new Map();
  for (const r of records) {
    if (r.stage !== stage || !r.track.includes(track)) continue;
    const key = keyOf(r);
    if (key === undefined) continue;
    const seen = out.get(key);
    if (!seen || (first ? r.at < seen.at : seen.at < r.at)) out.set(key, r);
  }
  return out;
}

const byFrame = (r) => r.frame;
// On the wire a frame is its RTP stream and timestamp, which every hop keeps.
const byRtp = (r) => (r.rtp === undefined ? undefined : `${r.ssrc}:${r.rtp}`);

// Where glass to glass went, frame by frame: each video frame A sent is
// followed by its RTP key through A's transport, the relay and B's
// transport to B's depayloader, and by B's own key (its timestamp there)
// on to B's decoder, texture and window; before its encoder, by A's keys
// back to the camera. All times are CLOCK_MONOTONIC of the one machine.
// Prints the median of each step and of the whole, over the frames seen
// at both ends of it.
function printAllStages(video, traceA, traceB, traceRelay) {
  const sent = lastPassed(traceA, "sent", "", byRtp);
  const chain = [];
  const aFront = {
    readBack: lastPassed(traceA, "read_back", "", byFrame),
    encoded: lastPassed(traceA, "encoded", "", byFrame),
  };
  const wire = [
    ["a_transmitted", traceA, "transmitted", "webrtc_publisher"],
    ["relay_arrived", traceRelay, "arrived", "relay"],
    ["relay_buffered", traceRelay, "buffered", "relay"],
    ["relay_received", traceRelay, "received", "relay"],
    ["relay_transmitted", traceRelay, "transmitted", "relay"],
    ["b_arrived", traceB, "arrived", "webrtc_subscriber"],
    ["b_buffered", traceB, "buffered", "webrtc_subscriber"],
    ["b_received", traceB, "received", "webrtc_subscriber"],
  ].map(([name, records, stage, track]) => [name, lastPassed(records, stage, track, byRtp)]);
  const bBack = ["depayloaded", "decoded", "queued", "uploaded", "drawn"].map((stage) => [
    `b_${stage}`,
    lastPassed(traceB, stage, "webrtc_subscriber", byFrame, { first: stage === "drawn" }),
  ]);
  const windowDrawn = traceB.filter((r) => r.stage === "drawn" && r.track === "window").sort((x, y) => x.at - y.at);
  const windowPresented = lastPassed(traceB, "presented", "window", byFrame);
  const renderStarts = traceB.filter((r) => r.stage === "rendering").sort((x, y) => x.at - y.at);
  // A's camera: the newest upload before the read-back read it.
  const cameraUploads = traceA
    .filter((r) => r.stage === "uploaded" && r.track.includes(kFlashingCamera))
    .sort((x, y) => x.at - y.at);
  const cameraQueued = lastPassed(traceA, "queued", kFlashingCamera, byFrame);
  const ssrcs = { sent: new Set(), b_received: new Set() };
  for (const [rtp, s] of sent) {
    ssrcs.sent.add(s.ssrc);
    const times = {};
    const readBack = aFront.readBack.get(s.frame);
    if (readBack) {
      const index = firstIndexFrom(cameraUploads, readBack.at + 1) - 1;
      if (index >= 0) {
        const upload = cameraUploads[index];
        times.a_captured = upload.frame;
        const queued = cameraQueued.get(upload.frame);
        if (queued) times.a_queued = queued.at;
        times.a_uploaded = upload.at;
      }
      times.a_read_back = readBack.at;
    }
    const encoded = aFront.encoded.get(s.frame);
    if (encoded) times.a_encoded = encoded.at;
    times.a_sent = s.at;
    for (const [name, passed] of wire) {
      const r = passed.get(rtp);
      if (r) times[name] = r.at;
    }
    const bReceived = wire.at(-1)[1].get(rtp);
    if (bReceived) {
      ssrcs.b_received.add(bReceived.ssrc);
      for (const [name, passed] of bBack) {
        const r = passed.get(bReceived.frame);
        if (r) times[name] = r.at;
      }
    }
    // The renderer's frame that drew it: how long the frame waited for it,
    // and how long it took (one that began before the upload landed drew it
    // as it had been by then).
    if (times.b_drawn !== undefined && times.b_uploaded !== undefined) {
      const began = renderStarts[firstIndexFrom(renderStarts, times.b_drawn + 1) - 1];
      if (began && began.at >= times.b_uploaded) times.b_rendering = began.at;
    }
    // The window's next frame after the texture's drawn one shows it.
    if (times.b_drawn !== undefined) {
      const handed = firstFrom(windowDrawn, times.b_drawn);
      if (handed) {
        times.b_window_drawn = handed.at;
        const painted = windowPresented.get(handed.frame);
        if (painted) times.b_presented = painted.at;
      }
    }
    chain.push(times);
  }
  const order = [
    "a_captured",
    "a_queued",
    "a_uploaded",
    "a_read_back",
    "a_encoded",
    "a_sent",
    ...wire.map(([name]) => name),
    ...bBack.map(([name]) => name).filter((name) => name !== "b_drawn"),
    "b_rendering",
    "b_drawn",
    "b_window_drawn",
    "b_presented",
  ];
  const steps = {};
  for (let i = 1; i < order.length; i++) {
    const spans = chain
      .filter((t) => t[order[i - 1]] !== undefined && t[order[i]] !== undefined)
      .map((t) => (t[order[i]] - t[order[i - 1]]) / 1e6);
    steps[`${order[i - 1]}_to_${order[i].replace(/^[ab]_|^relay_/, "")}`] = median(spans);
  }
  const whole = chain
    .filter((t) => t.a_captured !== undefined && t.b_presented !== undefined)
    .map((t) => (t.b_presented - t.a_captured) / 1e6);
  console.log(
    `frames_traced=${chain.length} frames_end_to_end=${whole.length} ` +
      `ssrcs_sent=${[...ssrcs.sent].join(",")} ssrcs_b_received=${[...ssrcs.b_received].join(",")}`,
  );
  printStages("stages", steps);
  const traced = median(whole);
  console.log(
    `captured_to_presented_ms=${Number.isFinite(traced) ? traced.toFixed(1) : "none"} ` +
      `glass_to_glass_unaccounted_ms=${(video.glass_to_glass_median_ms - traced).toFixed(1)} ` +
      "(the camera before its capture time, the window's own paint and the screen's capture)",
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
    // DUO_BENCH_TRACE_DIR keeps the records for a closer look.
    if (keptTraces) for (const p of participants) copyFileSync(p.latencyTrace, join(keptTraces, `${p.name}.jsonl`));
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
  if (keptTraces && existsSync(relayTrace)) copyFileSync(relayTrace, join(keptTraces, "relay.jsonl"));
  rmSync(relayTrace, { force: true });
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(`The two-program benchmark could not measure: ${error.stack ?? error}`);
    process.exit(1);
  },
);
