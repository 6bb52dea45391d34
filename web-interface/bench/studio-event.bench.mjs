// The interface's speed against the real program, in Chromium under a
// private X server: cold start of the main window's page to the first studio
// render, and the time from a "studio_event" of a 20 x 50 studio arriving on
// the page's socket to its scenes being on the screen, beside the floor: a
// bare page parsing the same message text. Medians of the runs; the ratio
// and the 16 ms budget are reported, as the other benchmarks report theirs.
import { writeFile } from "node:fs/promises";
import { join } from "node:path";
import WebSocket from "ws";
import {
  artefacts,
  connectLoopback,
  launchBrowser,
  nextOpenedAddress,
  openInterface,
  requirements,
  startLocalService,
  startProgram,
  startXvfb,
  stop,
} from "../e2e/support.mjs";

const kScenes = 20;
const kSourcesPerScene = 50;
const kColdStarts = 5;
const kEvents = 30;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// A studio of 20 scenes with 50 sources each, every scene named after the run.
function studioEvent(run) {
  const sources = {};
  const nodes = {};
  for (let s = 0; s < kScenes; s++) {
    const sceneId = `scene${s}`;
    sources[sceneId] = { id: sceneId, type: "scene", name: `run ${run} scene ${s}` };
    for (let i = 0; i < kSourcesPerScene; i++) {
      const id = `s${s}_${i}`;
      sources[id] = { id, type: "text", name: `Source ${s}.${i}`, text: `Text ${i}` };
      nodes[`n${s}_${i}`] = { id: `n${s}_${i}`, sourceId: id, parentSourceId: sceneId, sortOrder: i, active: true };
    }
  }
  return {
    type: "studioState",
    studio: {
      banners: {},
      clients: {},
      graph: { nodes, sources },
      settings: {
        activeSceneId: "scene0",
        displayNames: true,
        displayNameHeadlines: false,
        theme: {},
        layouts: [],
        sceneTransition: { type: "cut" },
      },
    },
    activeSourceNodes: [],
  };
}

// The page's socket to the program, relayed from here: a program built for
// release (what `make bench` builds) refuses the development address's
// origin, and a socket opened here carries none, as the program's own window
// reaches it from its own origin. The page's timestamps are its own, so the
// relay is not part of what is measured on the page.
function relayToProgram(route) {
  const upstream = new WebSocket(route.url());
  const waiting = [];
  upstream.on("open", () => {
    for (const message of waiting.splice(0)) upstream.send(message);
  });
  upstream.on("message", (data, binary) => route.send(binary ? data : String(data)));
  upstream.on("close", () => route.close());
  upstream.on("error", () => route.close());
  route.onMessage((message) =>
    upstream.readyState === WebSocket.OPEN ? upstream.send(message) : waiting.push(message),
  );
  route.onClose(() => upstream.close());
}

// Timestamps on the page: the first studio render, and each marked message's
// arrival and its scenes' appearance.
function instrument() {
  window.__bench = { firstStudio: null, received: {}, applied: {}, texts: {} };
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (message) => {
        if (typeof message.data !== "string") return;
        const mark = /run (\d+) scene 0/.exec(message.data);
        if (!mark) return;
        window.__bench.received[mark[1]] = performance.now();
        window.__bench.texts[mark[1]] = message.data;
      });
    }
  };
  new MutationObserver(() => {
    if (window.__bench.firstStudio === null && document.querySelector(".studio-screen"))
      window.__bench.firstStudio = performance.now();
    const panel = document.querySelector("[data-testid=scenes-panel]");
    const mark = panel && /run (\d+) scene 0/.exec(panel.textContent ?? "");
    if (mark && !(mark[1] in window.__bench.applied)) window.__bench.applied[mark[1]] = performance.now();
  }).observe(document, { childList: true, subtree: true, characterData: true });
}

async function main() {
  if (!requirements({ skip: (why) => (console.log(`skipped: ${why}`), process.exit(0)) })) return;
  const xvfb = await startXvfb();
  const service = await startLocalService();
  const program = await startProgram(xvfb.display);
  const browser = await launchBrowser();
  try {
    // Signed in once; the token stays with the program.
    const first = await openInterface(browser, program, service, { path: "/login", routeSocket: relayToProgram });
    await first.getByRole("button", { name: "Log in with Google" }).click();
    const address = await nextOpenedAddress(program, 0);
    await fetch(address);
    await fetch(new URL("/app-auth-redirect", address), {
      method: "POST",
      body: new URLSearchParams({ challenge: address.searchParams.get("challenge") }),
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
    });
    await first.waitForURL("**/studio");
    await first.context().close();

    const coldStarts = [];
    let page;
    // Each start in a fresh browser context: nothing cached.
    for (let i = 0; i < kColdStarts; i++) {
      if (page) await page.context().close();
      page = await openInterface(browser, program, service, {
        path: "/studio",
        init: instrument,
        routeSocket: relayToProgram,
      });
      await page.waitForFunction(() => typeof window.__bench?.firstStudio === "number");
      coldStarts.push(await page.evaluate(() => window.__bench.firstStudio));
    }

    const core = await connectLoopback(program.endpoint);
    const applied = [];
    const floors = [];
    const bare = await (await browser.newContext()).newPage();
    await bare.goto("about:blank");
    for (let run = 1; run <= kEvents; run++) {
      const sent = await core.call("plugin:event|emit", {
        event: "studio_event",
        payload: JSON.stringify(studioEvent(run)),
      });
      if (!sent.ok) throw new Error(`emit: ${JSON.stringify(sent)}`);
      await page.waitForFunction((r) => r in window.__bench.applied, String(run));
      const { received, done, text } = await page.evaluate(
        (r) => ({
          received: window.__bench.received[r],
          done: window.__bench.applied[r],
          text: window.__bench.texts[r],
        }),
        String(run),
      );
      applied.push(done - received);
      // The floor: the same message text parsed, its payload too when it is text.
      floors.push(
        await bare.evaluate((message) => {
          const start = performance.now();
          const outer = JSON.parse(message);
          const inner = outer.payload ?? outer[2] ?? outer;
          if (typeof inner === "string") JSON.parse(inner);
          return performance.now() - start;
        }, text),
      );
    }
    core.socket.close();
    const result = {
      coldStartToFirstStudioMs: median(coldStarts),
      studioEventAppliedMs: median(applied),
      floorParseMs: median(floors),
    };
    result.ratio = result.studioEventAppliedMs / Math.max(result.floorParseMs, 0.001);
    result.withinTwiceTheFloor = result.ratio <= 2;
    result.under16ms = result.studioEventAppliedMs < 16;
    console.log(`${"benchmark".padEnd(40)} ${"median ms".padStart(10)}`);
    console.log(
      `${"cold start to first studio render".padEnd(40)} ${result.coldStartToFirstStudioMs.toFixed(1).padStart(10)}`,
    );
    console.log(
      `${`studio_event ${kScenes}x${kSourcesPerScene} applied`.padEnd(40)} ${result.studioEventAppliedMs.toFixed(2).padStart(10)}`,
    );
    console.log(
      `${"floor: bare page parses the same event".padEnd(40)} ${result.floorParseMs.toFixed(2).padStart(10)}`,
    );
    console.log(`ratio ${result.ratio.toFixed(2)} (target <= 2), ${result.under16ms ? "under" : "over"} 16 ms`);
    await writeFile(
      join(artefacts, "studio-event-bench.json"),
      JSON.stringify({ ...result, coldStarts, applied, floors }, null, 2),
    ).catch(() => undefined);
  } finally {
    await browser.cleanup();
    await program.cleanup();
    await stop(service);
    await stop(xvfb);
  }
}

await main();
