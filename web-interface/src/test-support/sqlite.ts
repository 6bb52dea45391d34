// A real SQLite database file for tests, reached through the sqlite3
// command-line shell in the shape the SQL plugin offers the interface.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Sql } from "../live/recordingsDb";

// The program's migration "create_recordings_table".
export const kRecordingsTable =
  "CREATE TABLE recordings (cast_id CHAR(24), duration_ms INTEGER NOT NULL, ended_at INTEGER NOT NULL, file_path TEXT NOT NULL, id CHAR(24) PRIMARY KEY, started_at INTEGER, studio_id CHAR(24) NOT NULL, team_id CHAR(24) NOT NULL, title TEXT);";

// The shell binds no anonymous parameters: values go in as SQL literals.
function literal(value: unknown) {
  if (value === null || value === undefined) return "NULL";
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  if (typeof value === "string") return `'${value.replace(/'/g, "''")}'`;
  throw new Error(`unsupported value ${String(value)}`);
}

export function sqliteFile(): Sql & { run(sql: string): unknown[]; dispose(): void } {
  const folder = mkdtempSync(join(tmpdir(), "quillmoor-sql-"));
  const file = join(folder, "app.db");
  const run = (sql: string) => {
    const result = spawnSync("sqlite3", ["-bail", file], { input: `.mode json\n${sql}\n`, encoding: "utf8" });
    if (result.error)
      throw new Error(`sqlite3 could not run (scripts/install-deps.sh installs it): ${result.error.message}`);
    if (result.status !== 0) throw new Error(result.stderr.trim());
    return result.stdout.trim() ? (JSON.parse(result.stdout) as unknown[]) : [];
  };
  const bind = (query: string, values: unknown[]) => {
    let index = 0;
    return `${query.replace(/\?/g, () => literal(values[index++]))};`;
  };
  run(kRecordingsTable);
  return {
    run,
    select: async (query, values) => run(bind(query, values)),
    execute: async (query, values) => (run(bind(query, values)), [1, 0]),
    dispose: () => rmSync(folder, { recursive: true, force: true }),
  };
}
