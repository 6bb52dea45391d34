// A second start on the port of a running service, as a second `make run`
// does: it ends, saying why, and the running one keeps its certificate and
// goes on answering.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, it } from "node:test";
import { startService } from "./service.mjs";

const server = fileURLToPath(new URL("../server.mjs", import.meta.url));
const stateDir = mkdtempSync(join(tmpdir(), "quillmoor-service-start-"));
let first;

after(() => {
  first?.child.kill();
  rmSync(stateDir, { recursive: true, force: true });
});

it("leaves a running service alone when started again on its port", { timeout: 60_000 }, async () => {
  first = await startService(undefined, { stateDir });
  const certificate = readFileSync(join(stateDir, "ca.pem"), "utf8");
  const second = spawn(process.execPath, [server, "--port", String(first.port), "--state-dir", stateDir], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  second.stdout.on("data", (chunk) => (output += chunk));
  second.stderr.on("data", (chunk) => (output += chunk));
  const status = await new Promise((done) => second.once("exit", (code) => done(code)));
  assert.equal(status, 1, output);
  assert.match(output, new RegExp(`A local service already runs on 127\\.0\\.0\\.1:${first.port}`));
  assert.doesNotMatch(output, /^\s+at /m, "a stack trace");
  assert.equal(readFileSync(join(stateDir, "ca.pem"), "utf8"), certificate);
  const answer = await fetch(`http://127.0.0.1:${first.port}/__control/state`);
  assert.equal(answer.status, 200);
});
