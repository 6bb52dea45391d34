// The committed lockfiles name no registry: every package is fetched from
// whichever registry npm is configured with.
import { readFileSync } from "node:fs";

let faults = 0;
for (const file of process.argv.slice(2)) {
  const lock = JSON.parse(readFileSync(file, "utf8"));
  for (const [path, entry] of Object.entries(lock.packages ?? {})) {
    if (typeof entry.resolved === "string") {
      console.error(`${file}: ${path || "(root)"} is resolved to ${entry.resolved}`);
      faults++;
    }
  }
}
process.exit(faults === 0 ? 0 : 1);
