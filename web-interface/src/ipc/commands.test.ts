import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { coreCommands } from "./commands";

// The dispatcher's table, as the core's sources write it: each command file
// gives its own rows, one `task("name", …)` or `inline_command("name", …)`
// per command, and the dispatcher merges them.
const commandsFolder = fileURLToPath(new URL("../../../app/src/commands/", import.meta.url));
const sources = (folder: string): string[] =>
  readdirSync(folder, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory()
      ? sources(join(folder, entry.name))
      : entry.name.endsWith(".cpp")
        ? [join(folder, entry.name)]
        : [],
  );
const tableNames = sources(commandsFolder).flatMap((file) =>
  [...readFileSync(file, "utf8").matchAll(/^\s*(?:task|inline_command)\("([a-z_0-9]+)"/gm)].map((m) => m[1]),
);

describe("the page's command names", () => {
  it("read the dispatcher's table", () => expect(tableNames.length).toBeGreaterThan(50));

  it("are exactly the commands of the core's table", () => {
    expect(Object.keys(coreCommands).sort()).toEqual([...new Set(tableNames)].sort());
  });
});
