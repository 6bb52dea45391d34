// What the end-to-end tests run against: a private Xvfb, the real program
// with its loopback transport, the local stand-in of the service, and
// Debian's Chromium driven by Playwright.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, watch } from "node:fs";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { basename, extname, join, normalize, resolve } from "node:path";
import { promisify } from "node:util";
import { chromium } from "playwright-core";
import WebSocket from "ws";

const run = promisify(execFile);

export const executable = process.env.QUILLMOOR_EXECUTABLE;
export const dist = process.env.QUILLMOOR_WEB_DIST;
export const localService = process.env.QUILLMOOR_LOCAL_SERVICE;
// The local service's relay (the studio's multiplayer and SFU sockets).
export const localRelay = process.env.QUILLMOOR_LOCAL_RELAY;
export const artefacts = process.env.QUILLMOOR_TEST_ARTEFACTS ?? resolve("test-results");
// The folder of the GStreamer plugin with the stand-in camera and microphone.
export const standInDevices = process.env.QUILLMOOR_STAND_IN_DEVICES;
export const chromiumPath = process.env.QUILLMOOR_CHROMIUM ?? "/usr/bin/chromium";
// The development address: the program's loopback transport accepts its pages.
export const pageOrigin = "http://localhost:1420";

// A missing component fails the test, saying what is missing; a machine that
// declares it lacks an X server skips instead, except under CI.
export function requirements(t) {
  const missing = [];
  if (!executable || !existsSync(executable)) missing.push(`the program (QUILLMOOR_EXECUTABLE=${executable})`);
  if (!dist || !existsSync(join(dist, "index.html"))) missing.push(`the built interface (QUILLMOOR_WEB_DIST=${dist})`);
  if (!localService || !existsSync(localService))
    missing.push(`the local service (QUILLMOOR_LOCAL_SERVICE=${localService})`);
  if (!localRelay || !existsSync(localRelay))
    missing.push(`the local service's relay (QUILLMOOR_LOCAL_RELAY=${localRelay})`);
  if (!process.env.PATH?.split(":").some((folder) => existsSync(join(folder, "Xvfb"))))
    missing.push("Xvfb (scripts/install-deps.sh installs it)");
  if (!existsSync(chromiumPath)) missing.push(`Chromium at ${chromiumPath} (scripts/install-deps.sh installs it)`);
  if (missing.length === 0) return true;
  if (process.env.QUILLMOOR_TEST_NO_X === "1" && process.env.CI !== "true") {
    t.skip(`missing ${missing.join(", ")}`);
    return false;
  }
  throw new Error(`Missing ${missing.join(", ")}`);
}

const processes = new Set();
process.on("exit", () => {
  for (const child of processes) child.kill("SIGKILL");
});

export function start(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
  processes.add(child);
  child.output = "";
  child.stdout.on("data", (chunk) => (child.output += chunk));
  child.stderr.on("data", (chunk) => (child.output += chunk));
  child.exited = new Promise((done) =>
    child.on("exit", (code, signal) => (processes.delete(child), done(code ?? signal))),
  );
  return child;
}

export async function stop(child, signal = "SIGTERM") {
  if (!child || child.exitCode !== null || child.signalCode !== null) return child?.exitCode;
  child.kill(signal);
  const ended = await Promise.race([child.exited, new Promise((done) => setTimeout(() => done("timeout"), 20_000))]);
  if (ended === "timeout") child.kill("SIGKILL");
  return ended;
}

// Resolves with the first match of `pattern` in the child's output.
export function waitForOutput(child, pattern, timeoutMs = 60_000) {
  return new Promise((resolveMatch, reject) => {
    const check = () => {
      const match = child.output.match(pattern);
      if (match) return finish(() => resolveMatch(match));
      if (child.exitCode !== null)
        return finish(() => reject(new Error(`exited (${child.exitCode}) before ${pattern}:\n${child.output}`)));
    };
    const timer = setTimeout(
      () => finish(() => reject(new Error(`no ${pattern} within ${timeoutMs} ms:\n${child.output.slice(-4000)}`))),
      timeoutMs,
    );
    const finish = (then) => {
      clearTimeout(timer);
      child.stdout.off("data", check);
      child.stderr.off("data", check);
      child.off("exit", check);
      then();
    };
    child.stdout.on("data", check);
    child.stderr.on("data", check);
    child.on("exit", check);
    check();
  });
}

export const screenSize = { width: 1400, height: 900 };

// Without `-noreset` the server resets each time its last client leaves, and
// a program started right after the one before it ended (a participant
// started again on its own screen) met the reset and could not open the
// display: on two busy processors 32 of 200 connections made so failed.
export async function startXvfb() {
  const xvfb = start("Xvfb", [
    "-displayfd",
    "1",
    "-screen",
    "0",
    `${screenSize.width}x${screenSize.height}x24`,
    "-nolisten",
    "tcp",
    "-noreset",
  ]);
  const [, number] = await waitForOutput(xvfb, /^(\d+)\s*$/m, 20_000);
  xvfb.display = `:${number}`;
  return xvfb;
}

// In `stateDir` (which it then leaves when it ends; a folder of its own,
// which it deletes, without) and on `port` (any free one without): a
// service started again on both is the same service, back after an outage.
export async function startLocalService({ stateDir, port = 0 } = {}) {
  const kept = stateDir ? ["--state-dir", stateDir] : [];
  const service = start(process.execPath, [localService, "--port", String(port), "--relay", localRelay, ...kept]);
  const [line] = await waitForOutput(service, /^\{"port":.*$/m, 30_000);
  const { port: listening, caFile } = JSON.parse(line);
  Object.assign(service, { port: listening, stateDir });
  service.url = `http://127.0.0.1:${listening}`;
  // The program's own side reaches it over TLS, trusting this file.
  service.caFile = caFile;
  service.control = async (path, body) => {
    const answer = await fetch(`${service.url}/__control/${path}`, {
      method: body === undefined ? "GET" : "POST",
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!answer.ok) throw new Error(`control ${path}: ${answer.status}`);
    return answer.json();
  };
  return service;
}

// Waits until a file exists and has content.
export async function waitForFile(path, timeoutMs = 60_000) {
  const folder = resolve(path, "..");
  const ready = () => existsSync(path) && readFileSync(path, "utf8").length > 0;
  if (ready()) return readFileSync(path, "utf8");
  await new Promise((done, fail) => {
    const watcher = watch(folder, () => ready() && (clearTimeout(timer), watcher.close(), done()));
    const timer = setTimeout(() => (watcher.close(), fail(new Error(`${path} did not appear`))), timeoutMs);
    if (ready()) (clearTimeout(timer), watcher.close(), done());
  });
  return readFileSync(path, "utf8");
}

// A sanitized build of the program reads its options (suppression files, leak
// checks), GLib's allocator choice and the page engine's collector choice from
// these; a test run passes them on.
const sanitizerEnvironment = Object.fromEntries(
  ["ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "G_SLICE", "JSC_useConcurrentGC"]
    .filter((name) => process.env[name] !== undefined)
    .map((name) => [name, process.env[name]]),
);

// The machine's shared folders (as the program sees them, with no XDG
// folders named) seen through folders of `home` that hold all of theirs but
// what `leaves` names: a desktop without its applications and their defaults.
function foldersWithout(home, name, folders, leaves) {
  return folders
    .map((folder, index) => {
      const copy = join(home, name, String(index));
      mkdirSync(copy, { recursive: true });
      if (existsSync(folder))
        for (const entry of readdirSync(folder))
          if (!leaves(entry)) symlinkSync(join(folder, entry), join(copy, entry));
      return copy;
    })
    .join(":");
}

// The program in a private home, its loopback transport on a free port; the
// addresses it is asked to open are written to `opened` instead of a browser.
// With a local service, the program's own side (studio sockets, uploads)
// talks to it. With `standInDevices` its GStreamer also finds the stand-in
// camera and microphone. Given the `home` of an earlier run, it starts again
// with what that run left there. With `bareDesktop` it opens addresses as on
// a desktop where no program (no browser) is registered for any: it sees the
// machine's shared data and configuration without applications and without
// default applications.
export async function startProgram(
  display,
  service,
  {
    standInDevices: withStandIns = false,
    home = mkdtempSync(join(tmpdir(), "quillmoor-e2e-")),
    bareDesktop = false,
    environment = {},
  } = {},
) {
  const endpointFile = join(home, "endpoint.json");
  // An earlier run's endpoint names a port and a token that are gone.
  rmSync(endpointFile, { force: true });
  const opened = join(home, "opened.txt");
  // The program's dialogs answer from this file: until a test writes it,
  // every dialog is cancelled and none waits for a person.
  const dialogAnswers = join(home, "dialog-answers.json");
  // Its own process group, so that what it started (the web processes) can
  // be ended with it.
  const program = start(executable, [], {
    detached: true,
    env: {
      PATH: process.env.PATH,
      ...sanitizerEnvironment,
      HOME: home,
      XDG_DATA_HOME: join(home, "data"),
      XDG_CONFIG_HOME: join(home, "config"),
      XDG_CACHE_HOME: join(home, "cache"),
      DISPLAY: display,
      QUILLMOOR_NETWORK_CHECK_HOST: "127.0.0.1:1",
      // Peers on loopback need no STUN server.
      QUILLMOOR_STUN_HOST: "",
      QUILLMOOR_LOOPBACK_TRANSPORT: "1",
      QUILLMOOR_LOOPBACK_PORT: "0",
      QUILLMOOR_LOOPBACK_ENDPOINT_FILE: endpointFile,
      ...(bareDesktop
        ? {
            XDG_DATA_DIRS: foldersWithout(
              home,
              "data-without-applications",
              ["/usr/local/share", "/usr/share"],
              (entry) => entry === "applications",
            ),
            XDG_CONFIG_DIRS: foldersWithout(home, "configuration-without-defaults", ["/etc/xdg"], (entry) =>
              entry.endsWith("mimeapps.list"),
            ),
          }
        : { QUILLMOOR_OPENED_ADDRESSES_FILE: opened }),
      QUILLMOOR_DIALOG_ANSWERS_FILE: dialogAnswers,
      ...(service ? { QUILLMOOR_SERVICE_URL: service.url, QUILLMOOR_CA_FILE: service.caFile } : {}),
      ...(withStandIns ? { GST_PLUGIN_PATH: standInDevices } : {}),
      ...environment,
    },
  });
  program.home = home;
  try {
    program.endpoint = JSON.parse(await waitForFile(endpointFile));
  } catch (error) {
    // A program that never came up is ended here: left running it would
    // hold the suite's process until its time limit, and say nothing.
    await endGroup(program);
    throw new Error(`${error.message}; the program's output:\n${program.output.slice(-4000)}`);
  }
  // Unlisted, so the endpoint still goes to pages as it was written: it knows
  // its program, to say how that went when nothing answers.
  Object.defineProperty(program.endpoint, "program", { value: program, enumerable: false });
  program.opened = opened;
  // What the person picks or answers in the program's next dialogs:
  // {paths: [...]} for a file picker, {accepted: true} for a question.
  program.answerDialogs = (answer) => writeFile(dialogAnswers, JSON.stringify(answer));
  program.cleanup = async () => {
    const status = await endGroup(program);
    rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
    return status;
  };
  return program;
}

// Stops the program and then its process group: its web processes can
// outlive it by a moment, still writing their caches into the private home.
// Answers the program's exit status.
async function endGroup(program) {
  const status = await stop(program);
  try {
    process.kill(-program.pid, "SIGKILL");
  } catch {
    // The group had already ended.
  }
  return status;
}

// The next address the program was asked to open, after `count` earlier ones.
export async function nextOpenedAddress(program, count = 0, timeoutMs = 30_000) {
  return new URL(await nextOpened(program, count, timeoutMs));
}

// What the program was asked to open (an address or a path) after `count` earlier ones.
export async function nextOpened(program, count = 0, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const lines = existsSync(program.opened) ? readFileSync(program.opened, "utf8").split("\n").filter(Boolean) : [];
    if (lines.length > count) return lines[count];
    if (Date.now() > deadline) throw new Error("the program was not asked to open anything");
    await waitForFile(program.opened, Math.max(1, deadline - Date.now())).catch(() => undefined);
    await new Promise((done) => setTimeout(done, 50));
  }
}

// One second of stereo silence at 48 kHz, 16 bits, as a WAV file's bytes.
export function silentWav() {
  const samples = 48_000 * 2;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write("RIFF", 0);
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write("WAVEfmt ", 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(2, 22);
  wav.writeUInt32LE(48_000, 24);
  wav.writeUInt32LE(48_000 * 4, 28);
  wav.writeUInt16LE(4, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36);
  wav.writeUInt32LE(samples * 2, 40);
  return wav;
}

// A socket on the service's studio relay, as another participant of the
// user's studio holds one; `as` tells this participant from the others.
export async function joinStudioRelay(service, studioId, as) {
  const { jwt } = await service.control("session", {});
  const answer = await fetch(`${service.url}/api/ws_token`, {
    method: "POST",
    headers: { Authorization: `Bearer ${jwt}`, "Content-Type": "application/json" },
    body: JSON.stringify({
      clientIdPrivateKey: `${as}-of-the-suite`,
      clientSessionIdSalt: as,
      resourceId: studioId,
      resourceType: "studio",
    }),
  });
  assert.equal(answer.status, 200, await answer.clone().text());
  const { token, clientId } = await answer.json();
  const address = `${service.url.replace(/^http/, "wss")}/ws/multiplayer/${studioId}?token=${encodeURIComponent(token)}`;
  // The relay's name for this participant: what it joins the studio as.
  return Object.assign(new WebSocket(address, { ca: readFileSync(service.caFile) }), { clientId });
}

// A picture drawn in the page, red on its left half and blue on its right,
// encoded as `type` ("image/png", "image/jpeg").
export async function halvesPicture(page, width, height, type) {
  const bytes = await page.evaluate(
    async ([width, height, type]) => {
      const canvas = Object.assign(document.createElement("canvas"), { width, height });
      const context = canvas.getContext("2d");
      context.fillStyle = "rgb(255, 0, 0)";
      context.fillRect(0, 0, width / 2, height);
      context.fillStyle = "rgb(0, 0, 255)";
      context.fillRect(width / 2, 0, width / 2, height);
      const blob = await new Promise((done) => canvas.toBlob(done, type, 0.95));
      return [...new Uint8Array(await blob.arrayBuffer())];
    },
    [width, height, type],
  );
  return Buffer.from(bytes);
}

// The size of the picture at `address` and its colours at `points` ([x, y]
// pairs, negative ones counted from the right or bottom edge), read in a page
// of the browser opened at that address.
export async function pictureAt(context, address, points) {
  const viewer = await context.newPage();
  try {
    await viewer.goto(address);
    return await viewer.evaluate((points) => {
      const img = document.querySelector("img");
      const canvas = Object.assign(document.createElement("canvas"), {
        width: img.naturalWidth,
        height: img.naturalHeight,
      });
      const drawn = canvas.getContext("2d");
      drawn.drawImage(img, 0, 0);
      const at = (x, y) => [
        ...drawn.getImageData(x < 0 ? canvas.width + x : x, y < 0 ? canvas.height + y : y, 1, 1).data.slice(0, 3),
      ];
      return { size: [canvas.width, canvas.height], colours: points.map(([x, y]) => at(x, y)) };
    }, points);
  } finally {
    await viewer.close();
  }
}

// The page processes WebKit started for the program (it names them so).
export function webProcesses(program) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, "utf8");
    } catch {
      continue;
    }
    const [, name, rest] = stat.match(/^\d+ \((.*)\) (.*)$/s) ?? [];
    const [state, parent] = (rest ?? "").split(" ");
    if (name === "WebKitWebProces" && state !== "Z" && Number(parent) === program.pid) found.push(Number(entry));
  }
  return found;
}

// The gst-launch element that captures `box` of the screen of `display`
// (the whole screen without one), without the pointer, which may rest over
// what is watched; each frame whole (damage would send only what changed).
export function screenCapture(display, box, extra = []) {
  const area = box
    ? [`startx=${box.x}`, `starty=${box.y}`, `endx=${box.x + box.width - 1}`, `endy=${box.y + box.height - 1}`]
    : [];
  return ["ximagesrc", `display-name=${display}`, "use-damage=false", "show-pointer=false", ...extra, ...area];
}

// What the X server shows, as one grey byte a pixel.
export async function screenGrey(display, folder) {
  const file = join(folder, "screen.raw");
  await run("gst-launch-1.0", [
    "-q",
    ...screenCapture(display, null, ["num-buffers=1"]),
    "!",
    "videoconvert",
    "!",
    "video/x-raw,format=GRAY8",
    "!",
    "filesink",
    `location=${file}`,
  ]);
  return readFileSync(file);
}

// The id of the one studio the local service keeps for its team.
// A recording's picture as raw frames of `width` x `height` in `format`
// (GRAY8, one byte a pixel; RGB, three), each frame's bytes; with `rate`,
// that many frames a second of the recording, else every frame it holds.
export async function recordedFrames(path, { width, height, format, rate }) {
  const folder = mkdtempSync(join(tmpdir(), "quillmoor-frames-"));
  const raw = join(folder, "frames.raw");
  const thinned = rate ? ["videorate", "!", `video/x-raw,framerate=${rate}/1`, "!"] : [];
  try {
    await run(
      "gst-launch-1.0",
      [
        "-q",
        "filesrc",
        `location=${path}`,
        "!",
        "qtdemux",
        "name=d",
        "d.video_0",
        "!",
        "decodebin",
        "!",
        ...thinned,
        "videoconvert",
        "!",
        "videoscale",
        "!",
        `video/x-raw,format=${format},width=${width},height=${height}`,
        "!",
        "filesink",
        `location=${raw}`,
      ],
      { timeout: 120_000 },
    );
    const bytes = readFileSync(raw);
    const row = width * (format === "RGB" ? 3 : 1);
    // GStreamer pads rows to four bytes; frames are read unpadded.
    assert.equal(row % 4, 0, `rows of ${width} ${format} pixels are padded`);
    const size = row * height;
    assert.equal(bytes.length % size, 0, `${bytes.length} bytes of ${width} x ${height} ${format}`);
    return Array.from({ length: bytes.length / size }, (_, i) => bytes.subarray(i * size, (i + 1) * size));
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

export async function serviceStudioId(service) {
  const { jwt, teamId } = await service.control("session", {});
  const answer = await fetch(`${service.url}/api/teams/${teamId}/studios`, {
    headers: { Authorization: `Bearer ${jwt}` },
  });
  assert.equal(answer.status, 200, await answer.clone().text());
  const { studios } = await answer.json();
  return studios[0].id;
}

// Has the program publish its studio to a signed-in page. The studio the
// page loads answers once the program has joined its studio; any edit
// publishes the same whole studio at once. Joined on the service (`joined`),
// an edit made before the join has brought the service's studio is made on
// the program's own studio, which the join then replaces: the same call the
// page makes waits for it.
export async function publishStudio(program, service, { joined = false } = {}) {
  const core = await connectLoopback(program.endpoint);
  try {
    if (joined) {
      const answer = await core.call("get_studio_state", { id: await serviceStudioId(service) });
      assert.equal(answer.ok, true, JSON.stringify(answer));
    }
    const published = await core.call("set_scene_transition", { sceneTransition: { type: "cut" } });
    assert.equal(published.ok, true, JSON.stringify(published));
  } finally {
    core.socket.close();
  }
}

// The private X server, the local service, the program and Chromium.
// With `studioFromService` the program's own side joins the service's studio;
// without it the program keeps its local studio.
export async function startAll({ studioFromService = false } = {}) {
  const xvfb = await startXvfb();
  const service = await startLocalService();
  const program = await startProgram(xvfb.display, studioFromService ? service : undefined);
  const browser = await launchBrowser();
  return { xvfb, service, program, browser };
}

// Stops what startAll started, in reverse; the program must end cleanly
// (its exit status is answered too).
// Every program a suite ended leaves its output among the artefacts, named
// after the suite (the second of one suite gets "-2", and so on).
let programsEnded = 0;

export async function stopAll({ xvfb, service, program, browser } = {}) {
  let status;
  try {
    await browser?.cleanup();
  } finally {
    try {
      status = await program?.cleanup();
      if (program) {
        const suite = basename(process.argv[1] ?? "suite", ".test.mjs");
        const count = ++programsEnded;
        await writeArtefact(`${suite}-program${count > 1 ? `-${count}` : ""}.txt`, program.output).catch(
          () => undefined,
        );
      }
    } finally {
      // The X server and the service end even when a step above failed, or
      // the test runner would wait on them until its time limit.
      await stop(service);
      await stop(xvfb);
    }
  }
  if (program) assert.equal(status, 0, program.output.slice(-4000));
  return status;
}

// The sign-in as the user's browser would do it: open the page the program
// was asked to open (its `count`-th address), then press its button.
export async function approveInBrowser(address) {
  const opened = await fetch(address);
  assert.equal(opened.status, 200, await opened.text());
  const form = new URLSearchParams({ challenge: address.searchParams.get("challenge") });
  const approved = await fetch(new URL("/app-auth-redirect", address), {
    method: "POST",
    body: form,
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
  });
  assert.equal(approved.status, 200);
}

export async function signInThroughBrowser(page, program, count) {
  await page.getByRole("button", { name: "Log in with Google" }).click();
  await page.getByText("Continue in browser").waitFor();
  const address = await nextOpenedAddress(program, count);
  assert.equal(address.pathname, "/app-auth-redirect");
  assert.equal(address.searchParams.get("page"), "login");
  assert.equal(address.searchParams.get("method"), "google");
  assert.match(address.searchParams.get("challenge"), /^[0-9a-f]{64}$/);
  await approveInBrowser(address);
  await page.waitForURL("**/studio");
  return address;
}

const types = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".ttf": "font/ttf",
};

// Playwright gives the browser a fresh, empty profile of its own.
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    // Its files come from the test, not from a loopback server, so Chromium
    // would count the page as public and refuse its loopback connections.
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-features=LocalNetworkAccessChecks",
    ],
  });
  browser.cleanup = () => browser.close();
  return browser;
}

// A page of the interface at the development address, its files served from
// the build, handed the program's loopback endpoint and the service address.
// `routeSocket` takes the page's socket to the program (a Playwright
// WebSocketRoute) before the page opens it.
// `viewport`: the page's size (that of the program's own page, say).
export async function openInterface(
  browser,
  program,
  service,
  { locale = "en-US", path = "/", init, routeSocket, viewport = { width: 1280, height: 800 } } = {},
) {
  const context = await browser.newContext({ locale, viewport });
  if (routeSocket)
    await context.routeWebSocket(new RegExp(`^ws://127\\.0\\.0\\.1:${program.endpoint.port}/`), routeSocket);
  await context.route(`${pageOrigin}/**`, async (route) => {
    const url = new URL(route.request().url());
    const file = normalize(join(dist, decodeURIComponent(url.pathname)));
    const inside = file.startsWith(normalize(dist)) && existsSync(file) && extname(file) !== "";
    const served = inside ? file : join(dist, "index.html");
    await route.fulfill({
      status: 200,
      contentType: types[extname(served)] ?? "application/octet-stream",
      body: await readFile(served),
    });
  });
  await context.addInitScript(
    ([endpoint, serviceUrl]) => {
      window.__QUILLMOOR_LOOPBACK__ = endpoint;
      window.__QUILLMOOR_SERVICE__ = { service: serviceUrl, website: serviceUrl, status: serviceUrl };
    },
    [program.endpoint, service.url],
  );
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  page.consoleLines = [];
  page.on("console", (message) => page.consoleLines.push(`${message.type()}: ${message.text()}`));
  // The test waits for what it looks for; the load event adds nothing.
  await page.goto(`${pageOrigin}${path}`, { waitUntil: "commit" });
  return page;
}

// Waits until the page's live timer shows at least `seconds`, counted from
// the start of what it times. It ticks once a second on a page that can be
// starved of its turns, so one exact value can be skipped: wait for a bound,
// never for a text. What it shows never runs ahead of the time since `since`
// (taken before the start was asked for); a timer counting from an earlier
// start would.
export async function waitForLiveTimer(page, seconds, { since, timeoutMs = 30_000 }) {
  const deadline = Date.now() + timeoutMs;
  let shown = null;
  for (;;) {
    const text = await page
      .getByTestId("live-timer")
      .textContent({ timeout: 1_000 })
      .catch(() => null);
    const passed = Math.floor((Date.now() - since) / 1000);
    if (text !== null) {
      shown = text;
      // "HH:MM:SS", or "D:HH:MM:SS" from the first day on.
      const parts = text.split(":").map(Number);
      const [days, hours, minutes, secs] = parts.length === 4 ? parts : [0, ...parts];
      const value = ((days * 24 + hours) * 60 + minutes) * 60 + secs;
      if (parts.length < 3 || parts.length > 4 || !Number.isFinite(value))
        throw new Error(`the live timer shows "${text}"`);
      if (value > passed) throw new Error(`the live timer shows ${text} ${passed} s after its start was asked for`);
      if (value >= seconds) return text;
    }
    if (Date.now() > deadline)
      throw new Error(
        `the live timer did not reach ${seconds} s within ${timeoutMs} ms (last shown: ${shown ?? "nothing"})`,
      );
    await new Promise((done) => setTimeout(done, 100));
  }
}

export async function screenshot(page, name) {
  await mkdir(artefacts, { recursive: true });
  await page.screenshot({ path: join(artefacts, `${name}.png`) });
}

export async function writeArtefact(name, text) {
  await mkdir(artefacts, { recursive: true });
  await writeFile(join(artefacts, name), text);
}

// A client of the loopback transport calling as the window "main"; the
// payloads of `events` are kept, and `action(type)` awaits one by its type.
// `listen(event)` adds an event later; `received` holds every event with its
// name, and `nextEvent(name, where)` awaits one.
// The transport answers 404 until the window "main" exists.
export async function connectLoopback(endpoint, events = [], timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  let socket;
  for (;;) {
    socket = new WebSocket(`ws://127.0.0.1:${endpoint.port}/?token=${encodeURIComponent(endpoint.token)}&label=main`);
    const opened = await new Promise(
      (done) => (socket.once("open", () => done(true)), socket.once("error", () => done(false))),
    );
    if (opened) break;
    const program = endpoint.program;
    const ended = program && (program.exitCode !== null || program.signalCode !== null);
    if (ended || Date.now() > deadline) {
      // What it printed last says where a program that ended had got to.
      const state = !program
        ? ""
        : ended
          ? ` (the program had ended: ${program.exitCode ?? program.signalCode}; its last output:\n${program.output.split("\n").slice(-20).join("\n")})`
          : " (the program was still running)";
      throw new Error(`the program's window never appeared on its loopback transport${state}`);
    }
    await new Promise((done) => setTimeout(done, 20));
  }
  let next = 1;
  const pending = new Map();
  const actions = [];
  const received = [];
  const waiters = [];
  socket.on("message", (data) => {
    const message = JSON.parse(String(data));
    if (typeof message.event === "string") {
      actions.push(message.payload);
      received.push(message);
      for (const waiter of [...waiters]) waiter();
      return;
    }
    pending.get(message.id)?.(message);
  });
  const call = (command, args = {}) =>
    new Promise((done) => {
      const id = next++;
      pending.set(id, done);
      socket.send(JSON.stringify([id, command, JSON.stringify(args)]));
    });
  // `where` picks among actions of the type, e.g. a studio event that holds a new node.
  const action = (type, timeoutMs = 60_000, where = () => true) =>
    new Promise((done, fail) => {
      const check = () => {
        const found = actions.find((a) => a.type === type && where(a));
        if (!found) return;
        waiters.splice(waiters.indexOf(check), 1);
        clearTimeout(timer);
        done(found);
      };
      const timer = setTimeout(
        () =>
          fail(
            new Error(
              `no ${type} action; saw ${actions
                .filter((a) => a?.type !== undefined)
                .slice(-20)
                .map((a) => a.type)
                .join(", ")}`,
            ),
          ),
        timeoutMs,
      );
      waiters.push(check);
      check();
    });
  const nextEvent = (name, timeoutMs = 60_000, where = () => true, from = 0) =>
    new Promise((done, fail) => {
      const check = () => {
        const found = received.slice(from).find((e) => e.event === name && where(e.payload));
        if (!found) return;
        waiters.splice(waiters.indexOf(check), 1);
        clearTimeout(timer);
        done(found.payload);
      };
      const timer = setTimeout(
        () => (waiters.splice(waiters.indexOf(check), 1), fail(new Error(`no ${name} event within ${timeoutMs} ms`))),
        timeoutMs,
      );
      waiters.push(check);
      check();
    });
  const listen = async (event) => {
    const listening = await call("plugin:event|listen", { event });
    if (!listening.ok) throw new Error(`listen ${event}: ${JSON.stringify(listening)}`);
  };
  for (const event of events) await listen(event);
  // `actions` holds every action seen so far, in order.
  return { socket, call, action, actions, listen, received, nextEvent };
}

// The end of a suite: the pages' console lines kept as artefacts, then the
// browser, the program (which must exit cleanly) and the other processes.
export async function endSuite({ pages = [], prefix = "", browser, program, others = [] }) {
  for (const [index, page] of pages.entries())
    await writeArtefact(`${prefix}console-${index}.txt`, page.consoleLines.join("\n")).catch(() => undefined);
  await browser?.cleanup();
  const status = await program?.cleanup();
  for (const child of others) await stop(child);
  if (program) assert.equal(status, 0, program.output.slice(-4000));
}
