import { describe, expect, it } from "vitest";
import { createInvoker } from "../ipc/invoker";
import type { Transport } from "../ipc/transport";
import { settingsCommands } from "./settingsCommands";

// The core as the invoker sees it: ready, and answering or refusing each command.
function core(answer: (command: string, args: unknown) => Promise<unknown>) {
  const calls: [string, unknown][] = [];
  const transport: Transport = {
    label: "main",
    invoke: (command, args) => {
      if (command === "is_app_state_ready") return Promise.resolve(null);
      calls.push([command, args]);
      return answer(command, args);
    },
    listen: async () => async () => {},
    emit: async () => {},
    emitTo: async () => {},
  };
  const quiet = { warn: () => {}, error: () => {}, info: () => {} };
  return { invoke: createInvoker(transport, quiet).invoke, calls };
}

const settings = {
  activeSceneId: "scene",
  displayNames: true,
  displayNameHeadlines: false,
  sceneTransition: { type: "fade" },
  layouts: [],
  theme: {},
};
const layouts = [{ name: "solo" as const, group: "singleCam" as const, isGroupDefault: true }];

type Commands = ReturnType<typeof settingsCommands>;
const cases: [string, (c: Commands) => Promise<boolean>, string, object, string][] = [
  [
    "scene transition",
    (c) => c.setSceneTransition("move"),
    "set_scene_transition",
    { sceneTransition: { type: "move" } },
    "failedSceneTransition",
  ],
  [
    "display names",
    (c) => c.setDisplayNames(false),
    "set_display_names",
    { displayNames: false },
    "failedDisplayNames",
  ],
  [
    "display name headlines",
    (c) => c.setDisplayNameHeadlines(true),
    "set_display_name_headlines",
    { displayNameHeadlines: true },
    "failedDisplayNames",
  ],
  ["layouts", (c) => c.setLayouts(layouts), "set_layout_settings", { layouts }, "failedLayoutSettings"],
];

describe("the settings dialog's studio commands", () => {
  it.each(cases)("%s: a refusal is told to the user", async (_name, run, command, args, failure) => {
    const { invoke, calls } = core(() => Promise.reject({ errorCode: "Error", message: "refused" }));
    const notices: string[] = [];
    expect(await run(settingsCommands(invoke, (key) => notices.push(key)))).toBe(false);
    expect(calls).toEqual([[command, args]]);
    expect(notices).toEqual([failure]);
  });

  it.each(cases)("%s: an accepted command tells nothing", async (_name, run, command, args) => {
    const { invoke, calls } = core((called) =>
      Promise.resolve(called.startsWith("set_display_name") ? settings : null),
    );
    const notices: string[] = [];
    expect(await run(settingsCommands(invoke, (key) => notices.push(key)))).toBe(true);
    expect(calls).toEqual([[command, args]]);
    expect(notices).toEqual([]);
  });
});
