// The local service as a child process of a test, on a free port.
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";

const server = fileURLToPath(new URL("../server.mjs", import.meta.url));

// Resolves with {child, port, caFile} once it listens; with `relayPath` it
// serves the studio's sockets too, with `stateDir` it keeps its data there.
export function startService(relayPath, { stateDir } = {}) {
  const relay = relayPath ? ["--relay", relayPath] : [];
  const state = stateDir ? ["--state-dir", stateDir] : [];
  const child = spawn(process.execPath, [server, "--port", "0", ...relay, ...state], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    let output = "";
    child.once("exit", (code) => reject(new Error(`the service ended (${code}): ${output}`)));
    child.stdout.on("data", (chunk) => {
      output += chunk;
      const line = output.split("\n").find((l) => l.includes('"port"'));
      if (line) resolve({ child, ...JSON.parse(line) });
    });
  });
}
