// Recordings that the program ends itself, by a shutdown signal or because
// its window was closed, in Chromium against the real program and the local
// stand-in of the service: after the next start the Recordings screen lists
// each of them as the interface lists its own, and each file is a playable
// MP4. A recording the interface ended and listed is not listed again when
// the program exits after it.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import {
  connectLoopback,
  endSuite,
  launchBrowser,
  openInterface,
  requirements,
  screenshot,
  startLocalService,
  startProgram,
  startXvfb,
  stop,
  waitForLiveTimer,
} from "./support.mjs";

const run = promisify(execFile);

async function probe(path) {
  const { stdout } = await run("gst-discoverer-1.0", [path], { timeout: 60_000 });
  return stdout;
}

describe("recordings the program ends", { timeout: 540_000 }, () => {
  let xvfb, service, browser, session, program;
  const pages = [];
  // One user's folders across the program's starts.
  const home = mkdtempSync(join(tmpdir(), "quillmoor-e2e-recordings-"));
  const movies = join(home, "Movies");

  before(async (t) => {
    if (!requirements(t)) return;
    xvfb = await startXvfb();
    service = await startLocalService();
    browser = await launchBrowser();
    session = await service.control("session", {});
  });

  after(async () => {
    await endSuite({ pages, prefix: "recordings-", browser, program, others: [service, xvfb] });
    rmSync(home, { recursive: true, force: true });
  });

  // The program started again on the same folders, signed in as the sign-in
  // round trip leaves it; its own side reaches the service too.
  async function launch() {
    program = await startProgram(xvfb.display, service, { home });
    const core = await connectLoopback(program.endpoint);
    while (!(await core.call("is_app_state_ready")).ok) await new Promise((done) => setTimeout(done, 100));
    const stored = await core.call("set_auth_token", { token: session.jwt });
    assert.equal(stored.ok, true, JSON.stringify(stored));
    return core;
  }

  async function open(path) {
    const page = await openInterface(browser, program, service, { path });
    pages.push(page);
    return page;
  }

  const controls = (page) => page.getByTestId("live-controls");

  // A few seconds of programme recorded from the studio's "Record" button.
  async function record(page) {
    const since = Date.now();
    await controls(page).getByRole("button", { name: "Record", exact: true }).click();
    await controls(page).getByRole("button", { name: "End recording" }).waitFor();
    await waitForLiveTimer(page, 3, { since });
  }

  const written = () =>
    readdirSync(movies)
      .filter((name) => /^Quillmoor \d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}\.mp4$/.test(name))
      .map((name) => join(movies, name))
      .sort();

  // The Recordings screen of a fresh start, all its rows' paths.
  async function listed() {
    const page = await open("/studio");
    await page.getByRole("link", { name: "Recordings" }).click();
    await page
      .getByTestId("recordings-end")
      .waitFor({ timeout: 30_000 })
      .catch((error) => {
        throw new Error(`${error.message}\nThe list stayed short; the program said:\n${program.output.slice(-4000)}`);
      });
    const rows = page.getByTestId("recording");
    const paths = (await rows.getByTestId("recording-path").allTextContents()).sort();
    const titles = await rows.getByTestId("recording-title").allTextContents();
    return { page, paths, titles };
  }

  async function expectPlayable(path) {
    const report = await probe(path);
    assert.match(report, /video #\d+: H\.264/, report);
    assert.match(report, /audio #\d+: MPEG-4 AAC/, report);
    const [, seconds] = report.match(/Duration: \d+:\d+:(\d+\.\d+)/) ?? [];
    assert.ok(Number(seconds) >= 2, report);
  }

  const ends = [
    ["a shutdown signal", async () => assert.equal(await stop(program), 0, program.output.slice(-4000))],
    [
      "its window closed",
      async (core) => {
        const closing = await core.call("plugin:window|close", { label: "main" });
        assert.equal(closing.ok, true, JSON.stringify(closing));
        assert.equal(await program.exited, 0, program.output.slice(-4000));
      },
    ],
  ];

  it("lists each recording however the program ended, once", async (t) => {
    if (!session) return t.skip();
    for (const [how, end] of ends) {
      const core = await launch();
      const page = await open("/studio");
      await record(page);
      await screenshot(page, `recordings-before-${how.replaceAll(" ", "-")}`);
      await page.context().close();
      await end(core);
      core.socket.close();
    }
    const files = written();
    assert.equal(files.length, ends.length, readdirSync(movies).join(", "));

    await launch();
    const first = await listed();
    assert.deepEqual(
      first.paths,
      files,
      `the program listed ${JSON.stringify(first.paths)}\n${program.output.slice(-4000)}`,
    );
    assert.deepEqual(first.titles, ["Untitled Recording", "Untitled Recording"]);
    await screenshot(first.page, "recordings-listed-by-the-program");
    for (const file of files) await expectPlayable(file);

    // One the interface ends lists itself; the exit after it adds no second row.
    await first.page.getByRole("link", { name: "Studio" }).click();
    await record(first.page);
    await controls(first.page).getByRole("button", { name: "End recording" }).click();
    await controls(first.page).getByRole("button", { name: "View recording" }).waitFor();
    await first.page.context().close();
    assert.equal(await stop(program), 0, program.output.slice(-4000));

    await launch();
    const second = await listed();
    assert.deepEqual(second.paths, written());
    assert.equal(second.paths.length, ends.length + 1);
  });
});
