// Two real programs joined to one studio (as the two-program suite starts
// them), each with its host source on: the level readings of each one's own
// microphone (the stand-in tone) that reach its page, a second, beside a
// bare pipeline of the same chain in the same run (the same tone, the same
// voice processing, the microphone bridge's volume, leaky queue, converter
// and level element at the same interval). A level element posts one reading
// per interval of samples it takes in, so a side that falls short of the
// other lost readings on the way, or the sound they measure.
//
// MIC_BENCH_SECONDS (30) sets the stretch counted; MIC_BENCH_STRESS names
// processors ("6,7") on which `stress-ng --cpu 4` runs meanwhile. Run the
// benchmark itself under `taskset` on the same processors to hold the two
// programs and the floor to them. The run fails only when it cannot measure.
import { spawn } from "node:child_process";
import { loadavg } from "node:os";
import { delay, endPair, startPair } from "../e2e/duo-support.mjs";
import { requirements } from "../e2e/support.mjs";

const seconds = Number(process.env.MIC_BENCH_SECONDS ?? 30);
const stressOn = process.env.MIC_BENCH_STRESS ?? "";
// As the bridges' level elements report (shared_lib/gst/audio/bridge.hpp).
const kLevelIntervalNs = 35_000_000;
const expected = 1e9 / kLevelIntervalNs;
// The stand-in microphone (test_devices.hpp) and the formats its chain fixes.
const kMicrophone = "Quillmoor Test Microphone";
const kFormat = "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2";

// The device's bin, its voice processing as the DSP stage sets it, then the
// bridge: volume, leaky queue, converter, level. The echo probe hears
// silence, as the programs' probes do without a sound server.
const floorChain = [
  "-m",
  ...["audiotestsrc", "is-live=true", "wave=sine", "volume=0.8", "!", "capsfilter", `caps=${kFormat}`, "!"],
  ...["audioresample", "!", "audioconvert", "!", "capsfilter", `caps=${kFormat}`, "!"],
  ...["webrtcdsp", "probe=floorprobe", "echo-cancel=true", "noise-suppression=true", "gain-control=true"],
  ...["delay-agnostic=true", "extended-filter=true", "experimental-agc=true", "startup-min-volume=75"],
  ...["target-level-dbfs=9", "compression-gain-db=13", "echo-suppression-level=high"],
  ...["noise-suppression-level=high", "gain-control-mode=adaptive-digital", "!", "queue", "!"],
  ...["volume", "!", "queue", "leaky=downstream", "!", "audioconvert", "!"],
  ...["level", `interval=${kLevelIntervalNs}`, "!", "fakesink"],
  ...["audiotestsrc", "is-live=true", "wave=silence", "!", "capsfilter", `caps=${kFormat}`, "!"],
  ...["webrtcechoprobe", "name=floorprobe", "!", "fakesink"],
];

// The floor's readings as gst-launch prints them, each timed as it comes.
function startFloor() {
  const child = spawn("gst-launch-1.0", floorChain, { stdio: ["ignore", "pipe", "pipe"] });
  const times = [];
  let errors = "";
  let rest = "";
  child.stderr.on("data", (chunk) => (errors += chunk));
  child.stdout.on("data", (chunk) => {
    const lines = (rest + chunk).split("\n");
    rest = lines.pop();
    for (const line of lines) if (/from element "level\d*" \(element\): level,/.test(line)) times.push(Date.now());
  });
  return { child, times, errors: () => errors };
}

// Readings a second within [from, to), and the longest wait between two.
function rate(times, from, to) {
  const within = times.filter((t) => t >= from && t < to);
  let longest = 0;
  for (let i = 1; i < within.length; i++) longest = Math.max(longest, within[i] - within[i - 1]);
  return { count: within.length, perSecond: (within.length * 1000) / (to - from), longestGapMs: longest };
}

const ownMicrophoneOf = (participant, event) =>
  Object.values(event.studio.graph.sources).find(
    (s) => s.type === "devices" && s.clientId === participant.keys.clientId && s.audio,
  );

async function main() {
  if (!requirements({ skip: (why) => console.error(`skipped: ${why}`) })) return 0;
  const pair = await startPair();
  const { a, b } = pair;
  let floor;
  let stress;
  let failed = false;
  try {
    const arrivals = {};
    // An edit made before a program has joined is lost when the studio the
    // service keeps comes in.
    const bothJoined = (e) => [a, b].every((p) => p.keys.clientId in (e.studio.clients ?? {}));
    await Promise.all([a, b].map((p) => p.core.action("studioState", 120_000, bothJoined)));
    for (const participant of [a, b]) {
      const added = await participant.core.call("add_host_source", {});
      if (!added.ok) throw new Error(`${participant.name}: add_host_source: ${JSON.stringify(added)}`);
    }
    for (const participant of [a, b]) {
      const event = await participant.core
        .action("studioState", 120_000, (e) => ownMicrophoneOf(participant, e))
        .catch((error) => {
          // What the participant's own devices sources held last says which part never came.
          const last = participant.core.actions.findLast((e) => e.type === "studioState");
          const own = Object.values(last?.studio.graph.sources ?? {}).filter(
            (s) => s.type === "devices" && s.clientId === participant.keys.clientId,
          );
          throw new Error(
            `${participant.name} has no microphone of its own: ${JSON.stringify(own)} (${error.message})`,
          );
        });
      const microphone = ownMicrophoneOf(participant, event);
      if (microphone.audio.deviceName !== kMicrophone)
        throw new Error(`${participant.name}'s host microphone is ${microphone.audio.deviceName}, not ${kMicrophone}`);
      const name = `audio_level::${microphone.id}`;
      const times = (arrivals[participant.name] = []);
      participant.core.socket.on("message", (data) => {
        if (JSON.parse(String(data)).event === name) times.push(Date.now());
      });
      await participant.core.listen(name);
      await participant.core.nextEvent(name, 60_000);
    }
    floor = startFloor();
    if (stressOn) stress = spawn("stress-ng", ["--cpu", "4", "--taskset", stressOn], { stdio: "ignore" });
    // The floor's start, the stress workers' and the gain control's first moments.
    await delay(5_000);
    const from = Date.now();
    await delay(seconds * 1_000);
    const to = Date.now();
    const load = loadavg()[0];
    const figures = {
      a: rate(arrivals.a, from, to),
      b: rate(arrivals.b, from, to),
      floor: rate(floor.times, from, to),
    };
    for (const [side, figure] of Object.entries(figures)) {
      if (figure.count > 0) continue;
      console.error(`${side} counted no level reading${side === "floor" ? `: ${floor.errors().slice(-2000)}` : ""}`);
      failed = true;
    }
    console.log(
      `own microphone level readings over ${((to - from) / 1000).toFixed(1)} s, load ${load.toFixed(1)}` +
        `${stressOn ? `, stress-ng --cpu 4 on ${stressOn}` : ""}; the level element's interval gives ${expected.toFixed(2)} a second`,
    );
    for (const [side, figure] of Object.entries(figures))
      console.log(
        `  ${side.padEnd(5)} ${figure.perSecond.toFixed(2)}/s (${figure.count} readings, longest gap ${figure.longestGapMs} ms)`,
      );
    if (figures.floor.count > 0)
      for (const side of ["a", "b"])
        console.log(`  ${side} / floor: ${(figures[side].perSecond / figures.floor.perSecond).toFixed(3)}`);
  } catch (error) {
    console.error(error);
    failed = true;
  } finally {
    stress?.kill("SIGTERM");
    floor?.child.kill("SIGTERM");
    await endPair(pair, "mic-levels-bench");
  }
  return failed ? 1 : 0;
}

process.exitCode = await main();
