// The real program's processor time, as a signed-in user has it under a
// private X server (its window on the studio, the page over the render view):
// - an idle studio, nothing changing, over 20 s;
// - the same studio with a web page (animated: it paints every frame) in
//   a second scene that is not on air, over 20 s: what the page adds;
// - one camera on air (the stand-in camera of 320 x 240 at 30 frames a
//   second, added as the host), over 30 s, beside its floor: a bare
//   pipeline of the same source into a fakesink for 900 frames (30 s),
//   and its peer: a GStreamer pipeline showing the same picture (the
//   camera fitted into 1920 x 1080 by `compositor` over the same black
//   background, into a window on the same X server) for 900 frames.
// Time is the program's process group (the program, its page helper and its
// web processes), in % of one processor; the X server's is written beside
// it (it composes and copies what the program presents). Frames are
// counted: the render view's area of the screen, captured 30 times a
// second, counts each capture that differs from the one before (an idle
// studio shows none, a camera on air about one per camera frame); the
// floor's frames are those it delivered before its end of stream.
// - the portrait camera (the stand-in's still photograph of a person, as a
//   user adds it from "Extra Cameras") on air alone while the programme is
//   recorded, with its virtual background off, then Blur, then "Image 1",
//   over 20 s each: the program's frames a second as its own frame info
//   reports them, the recording's frames a second, the camera's frames a
//   second that reached a texture the canvas draws (the camera's own upload
//   with the effect off, its composite with it on: the program's latency
//   trace counts both) against the camera's rate, and processor time per
//   drawn frame; each effect beside the off case, its ratio of frames
//   against 0.8.
// The run fails only when it cannot measure. With PROGRAM_CPU_BENCH_PERF
// naming a folder, `perf record -g` follows the program's own process over
// each measured window (every process of its group: the program, its page
// helper and web processes), into idle.data, page.data, camera.data and
// vb-off.data, vb-blur.data, vb-image-1.data there
// (sampling costs the program a little: figures of such a run are not
// comparable with those of a plain one).
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { availableParallelism, loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import {
  connectLoopback,
  requirements,
  screenCapture,
  startLocalService,
  startProgram,
  startXvfb,
  stop,
} from "../e2e/support.mjs";

const kIdleSeconds = 20;
const kCameraSeconds = 30;
const kEffectSeconds = 20;
const kPortraitCamera = "Quillmoor Portrait Camera";
// The program's first replacement picture as its inspector names it, with
// the inspector's sensitivity.
const kImage1 = "../public/image-bg-1.jpg";
// The name of the CPU segmentation's worker thread (and its helpers').
const kWorkerThread = "vb-segmentation";
// The track of a camera's composite in the latency trace.
const kCompositeTrack = "virtual_background_composite ";
// As the stand-in camera makes its frames (test_devices.cpp).
const kCameraPipeline =
  "videotestsrc is-live=true pattern=ball ! video/x-raw,format=I420,width=320,height=240,framerate=30/1";
// The render view inside the main window on a 1400 x 900 screen: the
// studio's stage between the scenes and the comments.
const kStage = { x: 260, y: 110, width: 760, height: 420 };
const ticksPerSecond = 100;

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// `perf record` of the processes of the group `group` over `seconds`, when asked for.
function profile(group, name, seconds) {
  const folder = process.env.PROGRAM_CPU_BENCH_PERF;
  if (!folder) return Promise.resolve();
  const perf = spawn(
    "perf",
    [
      "record",
      "-q",
      "-F",
      "199",
      "-g",
      "-p",
      [...groupTicks(group).keys()].join(","),
      "-o",
      join(folder, `${name}.data`),
      "--",
      "sleep",
      String(seconds),
    ],
    { stdio: "ignore" },
  );
  return new Promise((done) => perf.on("exit", done));
}

// utime + stime (in clock ticks) of one process, or 0 once it is gone.
function ticksOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return { group: Number(fields[2]), ticks: Number(fields[11]) + Number(fields[12]) };
  } catch {
    return null;
  }
}

// Clock ticks of every process in the group, by process.
function groupTicks(group) {
  const ticks = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const seen = ticksOf(entry);
    if (seen && seen.group === group) ticks.set(entry, seen.ticks);
  }
  return ticks;
}

const nameOf = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "?";
  }
};

// % of one processor the group (or one process, `single`) used over
// `seconds`; `by` holds the share of each process name.
async function cpuOver(seconds, { group, single }) {
  const sample = () => (group ? groupTicks(group) : new Map([[String(single), ticksOf(single)?.ticks ?? 0]]));
  const before = sample();
  const start = performance.now();
  await sleep(seconds * 1000);
  const after = sample();
  const elapsed = (performance.now() - start) / 1000;
  const share = (ticks) => (100 * ticks) / ticksPerSecond / elapsed;
  let used = 0;
  const by = new Map();
  for (const [pid, ticks] of after) {
    const spent = ticks - (before.get(pid) ?? 0);
    used += spent;
    const name = nameOf(pid);
    by.set(name, (by.get(name) ?? 0) + spent);
  }
  const parts = [...by]
    .filter(([, ticks]) => ticks > 0)
    .sort((a, b) => b[1] - a[1])
    .map(([name, ticks]) => `${name} ${share(ticks).toFixed(1)}`)
    .join(", ");
  return { cpu: share(used), parts };
}

// Captures of the stage 30 times a second, each a 96 x 54 grey picture;
// `changes()` says how many differed from the one before.
function watchStage(display) {
  const width = 96;
  const height = 54;
  const watcher = spawn(
    "gst-launch-1.0",
    [
      "-q",
      ...screenCapture(display, kStage),
      "!",
      "video/x-raw,framerate=30/1",
      "!",
      "videoscale",
      "!",
      "videoconvert",
      "!",
      `video/x-raw,format=GRAY8,width=${width},height=${height}`,
      "!",
      "fdsink",
      "fd=1",
      "sync=false",
    ],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  const size = width * height;
  let pending = Buffer.alloc(0);
  let last = null;
  let changes = 0;
  let captures = 0;
  watcher.stdout.on("data", (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (; pending.length >= size; pending = pending.subarray(size)) {
      const picture = Buffer.from(pending.subarray(0, size));
      captures++;
      if (last && !picture.equals(last)) changes++;
      last = picture;
    }
  });
  let errors = "";
  watcher.stderr.on("data", (chunk) => (errors += chunk));
  return {
    mark: () => ({ changes, captures }),
    since: (mark) => ({ changes: changes - mark.changes, captures: captures - mark.captures }),
    errors: () => errors,
    stop: () => watcher.kill("SIGKILL"),
  };
}

// Runs a gst-launch pipeline to its end in a shell that then prints its
// waited children's time: the pipeline's processor time over its run.
async function measuredRun(frames, pipeline, what) {
  const shell = spawn("sh", ["-c", `gst-launch-1.0 -q ${pipeline} || exit 1; cat /proc/$$/stat`], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  let errors = "";
  shell.stdout.on("data", (chunk) => (out += chunk));
  shell.stderr.on("data", (chunk) => (errors += chunk));
  const start = performance.now();
  const code = await new Promise((done) => shell.on("exit", done));
  const elapsed = (performance.now() - start) / 1000;
  if (code !== 0) throw new Error(`the ${what} pipeline failed (${code}): ${errors}`);
  const fields = out.slice(out.lastIndexOf(")") + 2).split(" ");
  const children = Number(fields[13]) + Number(fields[14]);
  return { frames, seconds: elapsed, cpu: (100 * children) / ticksPerSecond / elapsed };
}

// The floor: the camera's pipeline into a fakesink for `seconds` of frames.
function floorRun(seconds) {
  const frames = 30 * seconds;
  const camera = kCameraPipeline.replace("is-live=true", `is-live=true num-buffers=${frames}`);
  return measuredRun(frames, `${camera} ! fakesink sync=true`, "floor");
}

// The peer: the picture the program shows with one camera on air, made by
// a bare pipeline: the camera fitted (4:3 in 16:9, centred) by
// `compositor` over a black 1920 x 1080 background at 30 frames a second,
// shown in a window of the X server.
function peerRun(seconds, display) {
  const frames = 30 * seconds;
  const camera = kCameraPipeline.replace("is-live=true", `is-live=true num-buffers=${frames}`);
  const pipeline = [
    "compositor name=mix background=black",
    "sink_1::xpos=240 sink_1::ypos=0 sink_1::width=1440 sink_1::height=1080",
    "! video/x-raw,width=1920,height=1080,framerate=30/1 ! videoconvert",
    `! ximagesink display=${display} sync=true`,
    `videotestsrc is-live=true pattern=black num-buffers=${frames}`,
    "! video/x-raw,format=I420,width=1920,height=1080,framerate=30/1 ! mix.sink_0",
    `${camera} ! mix.sink_1`,
  ].join(" ");
  return measuredRun(frames, pipeline, "peer");
}

// The presentation times (s) of a recording's video frames, as its
// demuxer hands them out.
async function recordedTimes(path) {
  const run = spawn(
    "gst-launch-1.0",
    [
      "-v",
      "filesrc",
      `location=${path}`,
      "!",
      "qtdemux",
      "!",
      "video/x-h264",
      "!",
      "fakesink",
      "name=count",
      "silent=false",
    ],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  let out = "";
  let errors = "";
  run.stdout.on("data", (chunk) => (out += chunk));
  run.stderr.on("data", (chunk) => (errors += chunk));
  const code = await new Promise((done) => run.on("exit", done));
  if (code !== 0) throw new Error(`the recording ${path} could not be read (${code}): ${errors}`);
  const times = [];
  for (const [, h, m, sec] of out.matchAll(/chain\s+\*+\s+\(count:sink\).*? pts: (\d+):(\d+):([\d.]+)/g))
    times.push(Number(h) * 3600 + Number(m) * 60 + Number(sec));
  return times.sort((a, b) => a - b);
}

// The records of a program's latency trace (shared_lib/debug/latency_trace.hpp).
function readTrace(path) {
  if (!existsSync(path)) return [];
  return readFileSync(path, "utf8")
    .split("\n")
    .filter((line) => line.trim())
    .map((line) => JSON.parse(line));
}

// Clock ticks of the threads of one process named `name`, by thread (a
// thread's helpers take its name).
function threadTicks(pid, name) {
  const ticks = new Map();
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return ticks;
  }
  for (const tid of tasks) {
    try {
      if (readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim() !== name) continue;
      const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      ticks.set(tid, Number(fields[11]) + Number(fields[12]));
    } catch {
      // The thread ended meanwhile.
    }
  }
  return ticks;
}

// CLOCK_MONOTONIC in ns, the trace's clock.
const monotonic = () => Number(process.hrtime.bigint());

// A page that paints a new colour on every animation frame.
const kAnimatedPage = `<html><body style="margin:0;background:black"><script>
let n = 0;
function step() {
  n = (n + 1) % 256;
  document.body.style.background = "rgb(" + n + "," + (255 - n) + ",0)";
  requestAnimationFrame(step);
}
requestAnimationFrame(step);
</script></body></html>`;

// The portrait camera on air alone (every other camera of the studio
// removed), then each of its looks recorded over `kEffectSeconds`: off,
// Blur, "Image 1". Each run keeps its window on the trace's clock, the
// frame info the program sent in it, its processor time, its recording's
// frame times and the machine's load.
async function effectRuns(core, loaded, { display, group, load }) {
  const studioAfter = (since, where) =>
    core.action("studioState", 60_000, (e) => core.actions.indexOf(e) >= since && where(e.studio));
  const call = async (command, args) => {
    const answer = await core.call(command, args);
    if (!answer.ok) throw new Error(`${command}: ${JSON.stringify(answer)}`);
    return typeof answer.value === "string" ? JSON.parse(answer.value) : answer.value;
  };
  for (const source of Object.values(loaded.studio.graph.sources).filter((s) => s.type === "devices" && s.video)) {
    const since = core.actions.length;
    await call("remove_source", { id: source.id });
    await studioAfter(since, (studio) => !(source.id in studio.graph.sources));
  }
  const devices = await call("get_all_devices", {});
  const device = devices.find((d) => d.name === kPortraitCamera);
  if (!device?.videoCaps?.length)
    throw new Error(
      `the stand-in devices offer no "${kPortraitCamera}" (python-matplotlib-data's sample pictures; scripts/install-deps.sh installs them)`,
    );
  const [cap] = device.videoCaps;
  const cameraRate = cap.framerate.numerator / Math.max(1, cap.framerate.denominator);
  let since = core.actions.length;
  await call("add_extra_camera_source", {
    args: {
      deviceName: kPortraitCamera,
      videoConstraints: { width: cap.width, height: cap.height, framerate: cameraRate },
    },
  });
  const added = await studioAfter(since, (studio) =>
    Object.values(studio.graph.sources).some((s) => s.video?.deviceName === kPortraitCamera),
  );
  const camera = Object.values(added.studio.graph.sources).find((s) => s.video?.deviceName === kPortraitCamera);
  const watcher = watchStage(display);
  const looks = [
    { name: "off", setting: undefined },
    { name: "Blur", setting: { type: "Blur" } },
    { name: "Image 1", setting: { type: "Image", path: kImage1, sensitivity: 70 } },
  ];
  const runs = [];
  try {
    // On air once the stage shows the photograph.
    const started = performance.now();
    for (const mark = watcher.mark(); watcher.since(mark).changes < 1; await sleep(100))
      if (performance.now() - started > 60_000) throw new Error(`the portrait camera never showed ${watcher.errors()}`);
    for (const look of looks) {
      const mark = watcher.mark();
      since = core.actions.length;
      await call("set_virtual_background", { sourceId: camera.id, virtualBackgroundData: look.setting });
      await studioAfter(
        since,
        (studio) => (studio.graph.sources[camera.id]?.virtualBackground?.type ?? undefined) === look.setting?.type,
      );
      // The look is on the stage: the picture changed (the first, off,
      // shows as it was), then settled.
      const asked = performance.now();
      if (look.setting)
        while (watcher.since(mark).changes < 1) {
          if (performance.now() - asked > 60_000) throw new Error(`${look.name} never showed on the stage`);
          await sleep(100);
        }
      await sleep(3000);
      const output = await call("add_file_output", {
        request: { filename: `vb-bench-${look.name.replace(" ", "-")}.mp4`, path: null },
      });
      const live = await call("update_recorder_status", { request: "live" });
      if (live.currentState?.status !== "live") throw new Error(`the recording did not start: ${JSON.stringify(live)}`);
      // The recorder's first frames are behind it.
      await sleep(2000);
      const runLoad = load();
      const infoFrom = core.received.length;
      const from = monotonic();
      const runProfile = profile(group, `vb-${look.name.replace(" ", "-").toLowerCase()}`, kEffectSeconds);
      const workerBefore = threadTicks(group, kWorkerThread);
      const { cpu, parts } = await cpuOver(kEffectSeconds, { group });
      const to = monotonic();
      let workerTicks = 0;
      for (const [tid, ticks] of threadTicks(group, kWorkerThread)) workerTicks += ticks - (workerBefore.get(tid) ?? 0);
      await runProfile;
      const info = core.received
        .slice(infoFrom)
        .filter((e) => e.event === "frame_info")
        .map((e) => (typeof e.payload === "string" ? JSON.parse(e.payload) : e.payload).fps);
      const ended = await call("update_recorder_status", { request: "ended" });
      const file = ended.completedOutputs?.find((o) => o.id === output.id);
      if (!file) throw new Error(`the recording was not finished: ${JSON.stringify(ended)}`);
      runs.push({ ...look, from, to, cpu, parts, info, load: runLoad, file, workerTicks });
    }
  } finally {
    watcher.stop();
  }
  for (const run of runs) {
    const { path, filename } = run.file.output ?? {};
    const file = [path, path && filename && join(path, filename)].find((p) => p && existsSync(p) && p.endsWith(".mp4"));
    if (!file) throw new Error(`no recording file at ${JSON.stringify(run.file)}`);
    run.recorded = await recordedTimes(file);
    if (run.recorded.length === 0) throw new Error(`the recording ${file} holds no video frames`);
  }
  return { runs, camera, cameraRate, size: [cap.width, cap.height] };
}

// The virtual background's rows: each look's frames and processor time,
// and each effect against the off case.
function printEffects({ runs, camera, cameraRate, size }, trace, row) {
  const seconds = (run) => (run.to - run.from) / 1e9;
  const mean = (values) => values.reduce((a, b) => a + b, 0) / Math.max(1, values.length);
  const figures = runs.map((run) => {
    const shown = trace.filter(
      (r) =>
        r.stage === "uploaded" &&
        r.at >= run.from &&
        r.at < run.to &&
        (run.setting ? r.track === kCompositeTrack + camera.id : !r.track.startsWith(kCompositeTrack)),
    ).length;
    const drawnFps = mean(run.info);
    const times = run.recorded;
    const recordedFps = times.length > 1 ? (times.length - 1) / (times.at(-1) - times[0]) : 0;
    const msPerFrame = ((run.cpu / 100) * 1000) / Math.max(drawnFps, 0.01);
    return { run, drawnFps, recordedFps, cameraFps: shown / seconds(run), msPerFrame };
  });
  const off = figures.find((f) => !f.run.setting);
  console.log(
    `virtual background: the portrait camera ${size[0]} x ${size[1]} at ${cameraRate} fps, recorded, ${kEffectSeconds} s each`,
  );
  for (const f of figures) {
    const name = `camera ${f.run.name}`;
    row(`${name}, drawn fps (frame info)`, f.drawnFps.toFixed(2), `(${f.run.info.length} reports; load ${f.run.load})`);
    row(`${name}, recorded fps`, f.recordedFps.toFixed(2), `(${f.run.recorded.length} frames)`);
    row(
      `${name}, camera frames shown / s`,
      f.cameraFps.toFixed(2),
      `(camera ${cameraRate}; ${f.cameraFps >= cameraRate * 0.95 ? "reached" : "missed"})`,
    );
    row(`${name}, program`, f.run.cpu.toFixed(2), `(${f.msPerFrame.toFixed(2)} ms a drawn frame)`);
    if (f.run.setting) {
      const workerCpu = (100 * f.run.workerTicks) / ticksPerSecond / seconds(f.run);
      const perFrame = ((f.run.workerTicks / ticksPerSecond) * 1000) / Math.max(1, f.cameraFps * seconds(f.run));
      row(`${name}, segmentation worker`, workerCpu.toFixed(2), `(${perFrame.toFixed(2)} ms a camera frame shown)`);
    }
    row(`${name}, by process`, "", f.run.parts);
    if (f === off || !off) continue;
    const ratio = Math.min(f.drawnFps / Math.max(off.drawnFps, 0.01), f.recordedFps / Math.max(off.recordedFps, 0.01));
    row(
      `${name} / off, fps (drawn, recorded)`,
      ratio.toFixed(2),
      `(drawn ${(f.drawnFps / Math.max(off.drawnFps, 0.01)).toFixed(2)}, recorded ${(f.recordedFps / Math.max(off.recordedFps, 0.01)).toFixed(2)}, camera frames ${(f.cameraFps / Math.max(off.cameraFps, 0.01)).toFixed(2)}; target >= 0.8; ${ratio >= 0.8 ? "met" : "missed"})`,
    );
    row(`${name} / off, processor time a frame`, (f.msPerFrame / Math.max(off.msPerFrame, 0.01)).toFixed(2));
  }
}

async function main() {
  if (!requirements({ skip: (why) => (console.log(`skipped: ${why}`), process.exit(0)) })) return;
  const xvfb = await startXvfb();
  const service = await startLocalService();
  const home = mkdtempSync(join(tmpdir(), "quillmoor-cpu-bench-"));
  let program;
  let watcher;
  try {
    // Signed in as the sign-in leaves the program (the token in its store),
    // then started again: the window opens on the studio as a user's does.
    program = await startProgram(xvfb.display, service, { standInDevices: true, home });
    let core = await connectLoopback(program.endpoint);
    while (!(await core.call("is_app_state_ready")).ok) await sleep(100);
    const { jwt } = await service.control("session", {});
    const stored = await core.call("set_auth_token", { token: jwt });
    if (!stored.ok) throw new Error(`set_auth_token: ${JSON.stringify(stored)}`);
    core.socket.close();
    if ((await stop(program)) !== 0) throw new Error("the program did not end cleanly after the sign-in");
    program = await startProgram(xvfb.display, service, { standInDevices: true, home });
    core = await connectLoopback(program.endpoint, ["studio_event", "graphics-input"]);
    while (!(await core.call("is_app_state_ready")).ok) await sleep(100);
    // The page has loaded the studio once the program published it to it.
    await core.action("studioState", 120_000);
    watcher = watchStage(xvfb.display);
    // Settled: the page's first paints and the studio's first frames are over.
    await sleep(5000);
    const load = () => loadavg()[0].toFixed(1);

    const idleLoad = load();
    let mark = watcher.mark();
    const xIdle = cpuOver(kIdleSeconds, { single: xvfb.pid });
    const idleProfile = profile(program.pid, "idle", kIdleSeconds);
    const { cpu: idle, parts: idleParts } = await cpuOver(kIdleSeconds, { group: program.pid });
    await idleProfile;
    const { cpu: idleX } = await xIdle;
    const idleFrames = watcher.since(mark);

    // The newest studio that `where` accepts among those after the `since`-th action.
    const studioSince = async (since, where) => {
      const until = performance.now() + 60_000;
      for (;;) {
        const found = core.actions.slice(since).findLast((a) => a.type === "studioState" && where(a));
        if (found) return found;
        if (performance.now() > until) throw new Error("the studio never reached the state asked for");
        await sleep(50);
      }
    };
    // A page in a scene of its own, then the first scene on air again.
    const pages = createServer((request, answer) =>
      answer.writeHead(200, { "Content-Type": "text/html" }).end(kAnimatedPage),
    );
    await new Promise((done) => pages.listen(0, "127.0.0.1", done));
    const settled = core.actions.findLast((a) => a.type === "studioState");
    const firstScene = settled.studio.settings.activeSceneId;
    let since = core.actions.length;
    const madeScene = await core.call("add_scene", { name: "Page", dynamic: false });
    if (!madeScene.ok) throw new Error(`add_scene: ${JSON.stringify(madeScene)}`);
    const withScene = await studioSince(since, (e) =>
      Object.values(e.studio.graph.sources).some((s) => s.type === "scene" && s.name === "Page"),
    );
    const pageScene = Object.values(withScene.studio.graph.sources).find(
      (s) => s.type === "scene" && s.name === "Page",
    ).id;
    since = core.actions.length;
    const selected = await core.call("select_scene", { id: pageScene });
    if (!selected.ok) throw new Error(`select_scene: ${JSON.stringify(selected)}`);
    await studioSince(since, (e) => e.studio.settings.activeSceneId === pageScene);
    since = core.actions.length;
    const addedPage = await core.call("add_browser_source", {
      args: { url: `http://127.0.0.1:${pages.address().port}/animated.html`, width: 1280, height: 720 },
    });
    if (!addedPage.ok) throw new Error(`add_browser_source: ${JSON.stringify(addedPage)}`);
    const withPage = await studioSince(since, (e) =>
      Object.values(e.studio.graph.sources).some((s) => s.type === "browser"),
    );
    // As the scenes panel does when it selects another scene: the previews
    // of the scene left behind go away (once the page has made them, and
    // again once the other scene is on air, in case the page made them
    // again before it had the change).
    const pageNodes = Object.values(withPage.studio.graph.nodes).filter(
      (node) => withPage.studio.graph.sources[node.sourceId]?.type === "browser",
    );
    const dropPreviews = async () => {
      for (const node of pageNodes) {
        const gone = await core.call("plugin:event|emit", {
          event: "graphics-input",
          payload: JSON.stringify({
            type: "elementDestroyed",
            key: { canvasId: "sourcesPanel", nodeId: node.id, sourceId: node.sourceId },
          }),
        });
        if (!gone.ok) throw new Error(`elementDestroyed: ${JSON.stringify(gone)}`);
      }
    };
    for (const node of pageNodes)
      await core.nextEvent(
        "graphics-input",
        60_000,
        (p) => p.type === "elementCreated" && p.key?.canvasId === "sourcesPanel" && p.key.nodeId === node.id,
      );
    await dropPreviews();
    since = core.actions.length;
    const back = await core.call("select_scene", { id: firstScene });
    if (!back.ok) throw new Error(`select_scene: ${JSON.stringify(back)}`);
    await studioSince(since, (e) => e.studio.settings.activeSceneId === firstScene);
    await sleep(1000);
    await dropPreviews();
    // The page has loaded and the program has seen that nobody shows it.
    await sleep(5000);
    const pageLoad = load();
    const pageProfile = profile(program.pid, "page", kIdleSeconds);
    const { cpu: pageCpu, parts: pageParts } = await cpuOver(kIdleSeconds, { group: program.pid });
    await pageProfile;
    since = core.actions.length;
    const removed = await core.call("remove_source", { id: pageScene });
    if (!removed.ok) throw new Error(`remove_source: ${JSON.stringify(removed)}`);
    await studioSince(since, (e) => !(pageScene in e.studio.graph.sources));
    pages.close();

    const added = await core.call("add_host_source", {});
    if (!added.ok) throw new Error(`add_host_source: ${JSON.stringify(added)}`);
    await core.action("studioState", 60_000, (e) =>
      Object.values(e.studio.graph.sources).some((s) => s.type === "devices" && s.video),
    );
    // On air once the stage moves.
    const onAir = performance.now();
    for (mark = watcher.mark(); watcher.since(mark).changes < 10; await sleep(100))
      if (performance.now() - onAir > 60_000)
        throw new Error(`the camera never moved on the stage ${watcher.errors()}`);
    const cameraLoad = load();
    mark = watcher.mark();
    const xCamera = cpuOver(kCameraSeconds, { single: xvfb.pid });
    const cameraProfile = profile(program.pid, "camera", kCameraSeconds);
    const { cpu: camera, parts: cameraParts } = await cpuOver(kCameraSeconds, { group: program.pid });
    await cameraProfile;
    const { cpu: cameraX } = await xCamera;
    const cameraFrames = watcher.since(mark);
    core.socket.close();
    if (cameraFrames.captures === 0) throw new Error(`the stage was never captured ${watcher.errors()}`);
    watcher.stop();
    watcher = undefined;

    // The virtual background: the program started again with its latency
    // trace on, the portrait camera alone on air.
    if ((await stop(program)) !== 0) throw new Error("the program did not end cleanly after the camera case");
    const tracePath = join(home, "latency-trace.jsonl");
    rmSync(tracePath, { force: true });
    program = await startProgram(xvfb.display, service, {
      standInDevices: true,
      home,
      environment: { QUILLMOOR_LATENCY_TRACE: tracePath },
    });
    core = await connectLoopback(program.endpoint, ["studio_event", "graphics-input", "frame_info"]);
    while (!(await core.call("is_app_state_ready")).ok) await sleep(100);
    const loaded = await core.action("studioState", 120_000);
    const effects = await effectRuns(core, loaded, { display: xvfb.display, group: program.pid, load });
    core.socket.close();
    if ((await stop(program)) !== 0) throw new Error("the program did not end cleanly after the virtual background");
    const trace = readTrace(tracePath);
    if (trace.length === 0) throw new Error(`the program wrote no latency trace to ${tracePath}`);

    const floorLoad = load();
    const floor = await floorRun(kCameraSeconds);
    const peerLoad = load();
    const xPeer = cpuOver(kCameraSeconds, { single: xvfb.pid });
    const peer = await peerRun(kCameraSeconds, xvfb.display);
    const { cpu: peerX } = await xPeer;

    const row = (name, value, extra = "") => console.log(`${name.padEnd(52)} ${value.padStart(10)}  ${extra}`);
    console.log(`${availableParallelism()} processors; % of one processor`);
    row("idle studio, program", idle.toFixed(2), `(target <= 2; ${idle <= 2 ? "met" : "missed"}; load ${idleLoad})`);
    row("idle studio, by process", "", idleParts);
    row("idle studio, X server", idleX.toFixed(2));
    row(
      "idle studio, stage changes seen",
      String(idleFrames.changes),
      `of ${idleFrames.captures} captures over ${kIdleSeconds} s`,
    );
    row("off-screen page, program", pageCpu.toFixed(2), `(load ${pageLoad})`);
    row("off-screen page, by process", "", pageParts);
    const pageCost = pageCpu - idle;
    row("off-screen page adds", pageCost.toFixed(2), `(target <= 5; ${pageCost <= 5 ? "met" : "missed"})`);
    row("one camera on air, program", camera.toFixed(2), `(load ${cameraLoad})`);
    row("one camera on air, by process", "", cameraParts);
    row("one camera on air, X server", cameraX.toFixed(2));
    row(
      "one camera on air, stage changes seen",
      String(cameraFrames.changes),
      `of ${cameraFrames.captures} captures over ${kCameraSeconds} s`,
    );
    row(
      "floor: camera pipeline into a fakesink",
      floor.cpu.toFixed(2),
      `(${floor.frames} frames in ${floor.seconds.toFixed(1)} s; load ${floorLoad})`,
    );
    row("ratio program / floor", (camera / Math.max(floor.cpu, 0.01)).toFixed(1));
    row(
      "peer: camera, compositor over black, window",
      peer.cpu.toFixed(2),
      `(${peer.frames} frames in ${peer.seconds.toFixed(1)} s; load ${peerLoad})`,
    );
    row("peer, X server", peerX.toFixed(2));
    const peerRatio = camera / Math.max(peer.cpu, 0.01);
    row("ratio program / peer", peerRatio.toFixed(2), `(target <= 3; ${peerRatio <= 3 ? "met" : "missed"})`);
    printEffects(effects, trace, row);
  } finally {
    watcher?.stop();
    if (program) await program.cleanup();
    rmSync(home, { recursive: true, force: true });
    await stop(service);
    await stop(xvfb);
  }
}

await main();
