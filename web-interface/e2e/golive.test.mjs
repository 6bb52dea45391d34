// Recording and going live from the interface in Chromium, against the real
// program (loopback transport), the local stand-in of the service and a
// local RTMP server (nginx with its RTMP module) started here.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, statSync, watch } from "node:fs";
import { tmpdir } from "node:os";
import { mkdir, writeFile } from "node:fs/promises";
import { connect, createServer } from "node:net";
import { join } from "node:path";
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import { promisify } from "node:util";
import {
  connectLoopback,
  endSuite,
  halvesPicture,
  launchBrowser,
  openInterface,
  pictureAt,
  requirements,
  screenshot,
  start,
  startLocalService,
  startProgram,
  startXvfb,
  waitForLiveTimer,
} from "./support.mjs";

const run = promisify(execFile);

async function freePort() {
  const server = createServer();
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address();
  await new Promise((done) => server.close(done));
  return port;
}

// nginx in the foreground; every stream published to /live/<key> is
// recorded to <folder>/<key>.flv.
async function startRtmpServer(folder) {
  // Debian puts nginx in /usr/sbin, which a user's PATH may lack.
  const nginxPath = [...(process.env.PATH?.split(":") ?? []), "/usr/sbin"]
    .map((dir) => join(dir, "nginx"))
    .find((file) => existsSync(file));
  if (!nginxPath || !existsSync("/usr/lib/nginx/modules/ngx_rtmp_module.so"))
    throw new Error("Missing nginx with its RTMP module (scripts/install-deps.sh installs it)");
  await mkdir(folder, { recursive: true });
  const port = await freePort();
  const config = join(folder, "nginx.conf");
  await writeFile(
    config,
    `daemon off;\nmaster_process off;\npid ${folder}/nginx.pid;\nerror_log ${folder}/error.log info;\n` +
      "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\nevents { worker_connections 64; }\n" +
      `rtmp { server { listen 127.0.0.1:${port}; application live { live on; record all; record_unique off; record_path ${folder}; } } }\n`,
  );
  const nginx = start(nginxPath, ["-p", folder, "-e", join(folder, "error.log"), "-c", config]);
  await waitForListening(port, nginx);
  nginx.address = `rtmp://127.0.0.1:${port}/live`;
  nginx.recording = (key) => join(folder, `${key}.flv`);
  nginx.log = join(folder, "error.log");
  return nginx;
}

async function waitForListening(port, child, timeoutMs = 15_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const connected = await new Promise((done) => {
      const socket = connect(port, "127.0.0.1");
      socket.once("connect", () => (socket.destroy(), done(true)));
      socket.once("error", () => done(false));
    });
    if (connected) return;
    if (child.exitCode !== null || Date.now() > deadline)
      throw new Error(`nginx did not listen on ${port}:\n${child.output}`);
    await new Promise((done) => setTimeout(done, 50));
  }
}

// Resolves once `path` holds at least `bytes`, watching its folder.
function waitForBytes(path, bytes, timeoutMs = 60_000) {
  const size = () => (existsSync(path) ? statSync(path).size : 0);
  if (size() >= bytes) return Promise.resolve(size());
  return new Promise((done, fail) => {
    const watcher = watch(join(path, ".."), () => size() >= bytes && finish(() => done(size())));
    const timer = setTimeout(() => finish(() => fail(new Error(`${path} has ${size()} of ${bytes} bytes`))), timeoutMs);
    const finish = (then) => (clearTimeout(timer), watcher.close(), then());
  });
}

async function probe(path) {
  const { stdout } = await run("gst-discoverer-1.0", [path], { timeout: 60_000 });
  return stdout;
}

const controls = (page) => page.getByTestId("live-controls");

// Records from the title bar until the interface's clock shows `seconds`.
async function startRecording(page, seconds) {
  const since = Date.now();
  await controls(page).getByRole("button", { name: "Record", exact: true }).click();
  await controls(page).getByRole("button", { name: "End recording" }).waitFor();
  await waitForLiveTimer(page, seconds, { since });
}

// Each case has a program of its own: a second recording or stream in one
// run of the program is not what these cases are about.
describe("going live and recording", { timeout: 540_000 }, () => {
  let xvfb, service, program, browser, rtmp, session;
  let ready = false;
  const pages = [];

  before(async (t) => {
    if (!requirements(t)) return;
    xvfb = await startXvfb();
    service = await startLocalService();
    rtmp = await startRtmpServer(mkdtempSync(join(tmpdir(), "quillmoor-rtmp-")));
    browser = await launchBrowser();
    session = await service.control("session", {});
    ready = true;
  });

  // Signed in as the sign-in round trip would leave the program.
  beforeEach(async (t) => {
    if (!ready) return;
    program = await startProgram(xvfb.display, undefined, { bareDesktop: t.name.includes("no file manager") });
    const core = await connectLoopback(program.endpoint);
    // As the page's own gate does: the program answers once its state is built.
    while (!(await core.call("is_app_state_ready")).ok) await new Promise((done) => setTimeout(done, 100));
    const stored = await core.call("set_auth_token", { token: session.jwt });
    assert.equal(stored.ok, true, JSON.stringify(stored));
    core.socket.close();
  });

  afterEach(async () => {
    const ended = program;
    program = undefined;
    if (ended) assert.equal(await ended.cleanup(), 0, ended.output.slice(-4000));
  });

  after(() => endSuite({ pages, prefix: "golive-", browser, others: [rtmp, service, xvfb] }));

  const open = async (options) => {
    const page = await openInterface(browser, program, service, options);
    pages.push(page);
    return page;
  };
  const logged = (page, text) => page.consoleLines.some((line) => line.includes(text));

  it("goes live to a local RTMP server through a stand-in stream, and ends", async (t) => {
    if (!program) return t.skip();
    const key = "e2e-stream";
    const api = (path, body) =>
      fetch(`${service.url}/api${path}`, {
        method: body ? "POST" : "GET",
        headers: { Authorization: `Bearer ${session.jwt}`, "Content-Type": "application/json" },
        body: body && JSON.stringify(body),
      }).then((r) => r.json());
    const destination = await api("/destinations", {
      platform: "customrtmp",
      teamId: session.teamId,
      ingestionAddress: rtmp.address,
      streamKey: key,
      displayName: "Local RTMP",
    });
    assert.ok(destination.id, JSON.stringify(destination));

    const page = await open({ path: "/studio" });
    await controls(page).getByRole("button", { name: "Setup stream" }).click();
    const setup = page.getByTestId("stream-setup");
    await setup.getByTestId("destination-form").filter({ hasText: "Local RTMP" }).getByRole("checkbox").check();
    // Checked before anything is sent: a title is required.
    await setup.getByRole("button", { name: "Save stream" }).click();
    await setup.getByText("This field is required").waitFor();
    await setup.locator("input[name=title]").fill("Evening show");
    // A thumbnail cut from a 16:9 picture, red on its left half and blue on its right: the
    // user keeps the left quarter, red all over.
    const picture = await halvesPicture(page, 1280, 720, "image/jpeg");
    const form = setup.getByTestId("destination-form").filter({ hasText: "Local RTMP" });
    await form
      .locator("input[name=thumbnail]")
      .setInputFiles({ name: "cover.png", mimeType: "image/png", buffer: picture });
    await form.getByText("Choose a JPEG or WebP picture").waitFor();
    await form
      .locator("input[name=thumbnail]")
      .setInputFiles({ name: "cover.jpg", mimeType: "image/jpeg", buffer: picture });
    const cropper = form.getByRole("group", { name: "Crop the picture" });
    await cropper.getByLabel("Zoom").fill("2");
    await cropper.getByLabel("Horizontal position").fill("0");
    await cropper.getByLabel("Vertical position").fill("0");
    await cropper.getByRole("button", { name: "Use picture" }).click();
    await form.getByTestId("feed-thumbnail").waitFor();
    await screenshot(page, "stream-setup-thumbnail");
    await setup.getByRole("button", { name: "Save stream" }).click();
    await setup.waitFor({ state: "detached" });
    // The feed carries the thumbnail the service keeps: the kept quarter at 1280 x 720.
    const { casts: upcoming } = await api(`/teams/${session.teamId}/casts?ended=false`);
    const thumbnail = upcoming.flatMap((c) => c.feeds).find((f) => f.title === "Evening show")?.thumbnail720;
    assert.ok(thumbnail?.startsWith(`${service.url}/feed-thumbnails/`), JSON.stringify(upcoming));
    const seen = await pictureAt(page.context(), thumbnail, [
      [8, 8],
      [-9, 8],
      [8, -9],
      [-9, -9],
      [640, 360],
    ]);
    for (const [r, g, b] of seen.colours) assert.ok(r > 200 && g < 60 && b < 60, JSON.stringify(seen));
    await controls(page).getByRole("button", { name: "Go live" }).click();
    const since = Date.now();
    await page.getByRole("dialog", { name: "Ready to go live?" }).getByRole("button", { name: "Go live" }).click();
    await controls(page).getByRole("button", { name: "End stream" }).waitFor({ timeout: 60_000 });
    // Counted from the stream's start, never from before the user asked for it.
    await waitForLiveTimer(page, 3, { since });
    await screenshot(page, "live");

    // The RTMP server receives the programme.
    await waitForBytes(rtmp.recording(key), 64 * 1024).catch((error) => {
      throw new Error(
        `${error.message}\nnginx: ${readFileSync(rtmp.log, "utf8").slice(-3000)}\nprogram: ${program.output.slice(-6000)}`,
      );
    });
    assert.ok(!page.consoleLines.some((line) => line.includes(key)), "the stream key reached the page's console");

    await controls(page).getByRole("button", { name: "End stream" }).click();
    await page.getByRole("dialog", { name: "End the stream?" }).getByRole("button", { name: "End stream" }).click();
    await controls(page).getByRole("button", { name: "Setup stream" }).waitFor({ timeout: 60_000 });
    await page.getByTestId("toast-postLiveFeedback").waitFor();
    assert.ok(logged(page, "Cast went live") && logged(page, "Cast ended"), page.consoleLines.join("\n"));
    const { casts } = await api(`/teams/${session.teamId}/casts?ended=true`);
    assert.deepEqual(
      casts.map((c) => [c.status, c.feeds.map((f) => f.status)]),
      [["ended", ["ended"]]],
    );
    // What the server kept is a readable FLV stream of the programme.
    const report = await probe(rtmp.recording(key));
    assert.match(report, /container #0: Flash/, report);
    assert.match(report, /(audio|video) #\d+: (MPEG-4 AAC|H\.264)/, report);
  });

  it("records without a stream, stops, and lists the MP4 it wrote", async (t) => {
    if (!program) return t.skip();
    const page = await open({ path: "/studio" });
    // Some seconds of programme, counted by the interface's own clock.
    await startRecording(page, 3);
    await screenshot(page, "recording");
    await controls(page).getByRole("button", { name: "End recording" }).click();
    await controls(page).getByRole("button", { name: "Record", exact: true }).waitFor();
    await controls(page).getByRole("button", { name: "View recording" }).waitFor();
    assert.ok(logged(page, "Inserted recording entry"), page.consoleLines.join("\n"));

    await page.getByRole("link", { name: "Recordings" }).click();
    const row = page.getByTestId("recording").first();
    await row.waitFor();
    assert.equal(await row.getByTestId("recording-title").textContent(), "Untitled Recording");
    await screenshot(page, "recordings");

    const movies = join(program.home, "Movies");
    const written = readdirSync(movies).filter((name) =>
      /^Quillmoor \d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}\.mp4$/.test(name),
    );
    assert.equal(written.length, 1, readdirSync(movies).join(", "));
    assert.equal(await row.getByTestId("recording-path").textContent(), join(movies, written[0]));
    const report = await probe(join(movies, written[0]));
    assert.match(report, /video #\d+: H\.264/, report);
    assert.match(report, /audio #\d+: MPEG-4 AAC/, report);
    const [, seconds] = report.match(/Duration: \d+:\d+:(\d+\.\d+)/) ?? [];
    assert.ok(Number(seconds) >= 2, report);
  });

  // Where the desktop has no file manager registered, "View recording" says
  // so on the page, with the recording's path to copy, in the title bar
  // after the recording ends and on the recordings screen.
  it("shows the recording's path where no file manager is registered", async (t) => {
    if (!program) return t.skip();
    const page = await open({ path: "/studio" });
    await startRecording(page, 1);
    await controls(page).getByRole("button", { name: "End recording" }).click();
    await controls(page).getByRole("button", { name: "View recording" }).click();
    const movies = join(program.home, "Movies");
    const [written] = readdirSync(movies).filter((name) => name.endsWith(".mp4"));
    assert.ok(written, readdirSync(movies).join(", "));
    const shown = page.getByRole("textbox", { name: "Recording file" });
    await shown.waitFor();
    assert.equal(await shown.inputValue(), join(movies, written));
    assert.match(await page.getByRole("alert").textContent(), /No file manager opened/);
    await screenshot(page, "recording-without-file-manager");
    await page.getByRole("button", { name: "Dismiss" }).click();
    await shown.waitFor({ state: "detached" });

    await page.getByRole("link", { name: "Recordings" }).click();
    await page.getByTestId("recording").first().getByRole("button", { name: "View recording" }).click();
    assert.equal(await page.getByRole("textbox", { name: "Recording file" }).inputValue(), join(movies, written));
  });
});
