import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { coreCommands } from "./commands";

// The dispatcher's table, as the core's source writes it: one
// `task("name", …)` or `inline_command("name", …)` per command.
const table = readFileSync(new URL("../../../app/src/commands/dispatcher.cpp", import.meta.url), "utf8");
const tableNames = [...table.matchAll(/^\s*(?:task|inline_command)\("([a-z_0-9]+)"/gm)].map((m) => m[1]);

describe("the page's command names", () => {
  it("read the dispatcher's table", () => expect(tableNames.length).toBeGreaterThan(50));

  it("are exactly the commands of the core's table", () => {
    expect([...coreCommands].sort()).toEqual([...new Set(tableNames)].sort());
  });
});
