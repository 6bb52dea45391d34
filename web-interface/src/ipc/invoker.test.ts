import { describe, expect, it, vi } from "vitest";
import { createInvoker, type Logger } from "./invoker";
import type { CommandName } from "./commands";
import * as forms from "./schemas";
import type { Transport } from "./transport";

function fakeCore(answers: Record<string, (args: unknown) => Promise<unknown>>) {
  const calls: [string, unknown][] = [];
  const transport: Transport = {
    label: "main",
    invoke: (command, args) => {
      calls.push([command, args]);
      const answer = answers[command];
      return answer
        ? answer(args)
        : Promise.reject({ errorCode: "NotImplemented", message: `Command ${command} is not implemented yet` });
    },
    listen: async () => async () => {},
    emit: async () => {},
    emitTo: async () => {},
  };
  return { transport, calls };
}

const logger = () => ({ warn: vi.fn(), error: vi.fn(), info: vi.fn() }) satisfies Logger;
const keys = { clientId: "c", clientSessionId: "s", clientIdPrivateKey: "PRIVATE", clientSessionIdSalt: "SALT" };

describe("the invoker", () => {
  it("holds every call behind one readiness loop until the core is ready", async () => {
    vi.useFakeTimers();
    let ready = false;
    // As the core answers: refused with null before its state is there, null after.
    const { transport, calls } = fakeCore({
      is_app_state_ready: () => (ready ? Promise.resolve(null) : Promise.reject(null)),
      get_theme_mode: async () => "light",
    });
    const { invoke } = createInvoker(transport, logger());
    const answers = Array.from({ length: 10 }, () => invoke("get_theme_mode"));
    await vi.advanceTimersByTimeAsync(350);
    expect(calls.filter(([c]) => c === "get_theme_mode")).toHaveLength(0);
    ready = true;
    await vi.advanceTimersByTimeAsync(100);
    expect(await Promise.all(answers)).toEqual(Array(10).fill("light"));
    // One loop: one readiness call per 100 ms, not ten.
    expect(calls.filter(([c]) => c === "is_app_state_ready").length).toBeLessThanOrEqual(6);
    vi.useRealTimers();
  });

  it("warns of a slow call at 10 s, again when it ends, and still uses the answer", async () => {
    vi.useFakeTimers();
    const log = logger();
    const { transport } = fakeCore({
      is_app_state_ready: async () => null,
      set_auth_token: () => new Promise((resolve) => setTimeout(() => resolve(null), 12_000)),
      get_theme_mode: () => new Promise((resolve) => setTimeout(() => resolve("system"), 12_000)),
    });
    const { invoke } = createInvoker(transport, log);
    const theme = invoke("get_theme_mode");
    const token = invoke("set_auth_token", { token: "SECRET-TOKEN" });
    await vi.advanceTimersByTimeAsync(10_001);
    expect(log.warn).toHaveBeenCalledWith("get_theme_mode command is slow (potential deadlock?)", {});
    await vi.advanceTimersByTimeAsync(2_000);
    expect(await theme).toBe("system");
    await token;
    expect(log.warn).toHaveBeenCalledWith("Command get_theme_mode completed after timeout", {});
    expect(log.warn).toHaveBeenCalledWith("Command set_auth_token completed after timeout", {});
    expect(JSON.stringify(log.warn.mock.calls)).not.toContain("SECRET-TOKEN");
    vi.useRealTimers();
  });

  it.each<[CommandName, unknown]>([
    ["get_theme_mode", "dark"],
    ["get_system_info", forms.systemInfoFallback],
    ["get_system_fonts", []],
  ])("%s falls back when the core refuses it", async (command, fallback) => {
    const log = logger();
    const { transport } = fakeCore({ is_app_state_ready: async () => null });
    const { invoke } = createInvoker(transport, log);
    expect(await invoke(command, {}, { fallback: fallback as never })).toEqual(fallback);
    expect(log.error).toHaveBeenCalledWith(
      `Failed to invoke ${command}`,
      expect.objectContaining({ errorCode: "NotImplemented" }),
    );
  });

  it("rethrows a refusal without a fallback", async () => {
    const { transport } = fakeCore({ is_app_state_ready: async () => null });
    const { invoke } = createInvoker(transport, logger());
    await expect(
      invoke("add_browser_source", { args: { url: "https://a.example", width: 640, height: 360 } }),
    ).rejects.toMatchObject({
      errorCode: "NotImplemented",
    });
  });

  it("refuses a wrong answer with its faults and never logs the keys", async () => {
    const log = logger();
    const { transport } = fakeCore({
      is_app_state_ready: async () => null,
      get_client_keys: async () => ({ ...keys, clientId: 7 }),
    });
    const { invoke } = createInvoker(transport, log);
    await expect(invoke("get_client_keys")).rejects.toMatchObject({
      name: "AssertError",
      lines: ["/clientId: expected string, found number"],
    });
    expect(log.error).toHaveBeenCalledWith("AssertError", { clientId: 7 }, "/clientId: expected string, found number");
    const logged = JSON.stringify(log.error.mock.calls);
    expect(logged).not.toContain("PRIVATE");
    expect(logged).not.toContain("SALT");
  });

  it("discards the answer of a call without a form", async () => {
    const { transport } = fakeCore({
      is_app_state_ready: async () => null,
      select_scene: async () => ({ anything: 1 }),
    });
    const { invoke } = createInvoker(transport, logger());
    expect(await invoke("select_scene", { id: "s" })).toBeUndefined();
  });

  it.each<[string, CommandName, object, string[]]>([
    ["a number as text", "set_node_alpha", { id: "n", alpha: "0.5" }, ["/alpha: expected number, found string"]],
    ["a missing member", "set_node_position", { id: "n", x: 1, y: 2 }, ['/: missing property "finished"']],
    [
      "a fraction for a whole number",
      "set_browser_size",
      { id: "b", width: 640.5, height: 360 },
      ["/width: expected integer, found number"],
    ],
    [
      "a nested member of the wrong kind",
      "add_extra_camera_source",
      { args: { deviceName: "Cam", videoConstraints: { width: 1280, height: 720, framerate: "30" } } },
      ["/args/videoConstraints/framerate: expected number, found string"],
    ],
    [
      "a theme mode the core has not",
      "set_theme_mode",
      { themeMode: "dim" },
      ['/themeMode: expected one of "light", "dark", "system", found "dim"'],
    ],
  ])("refuses %s before sending anything", async (_name, command, args, lines) => {
    const log = logger();
    const { transport, calls } = fakeCore({ is_app_state_ready: async () => null });
    const { invoke } = createInvoker(transport, log);
    await expect(invoke(command, args as never)).rejects.toMatchObject({ name: "ArgumentError", command, lines });
    expect(calls).toEqual([]);
  });

  it("never logs the secret of refused arguments", async () => {
    const log = logger();
    const { transport, calls } = fakeCore({ is_app_state_ready: async () => null });
    const { invoke } = createInvoker(transport, log);
    const request = "rtmp://live.example/app/STREAM-KEY";
    await expect(invoke("add_rtmp_output", { request } as never)).rejects.toMatchObject({
      lines: ["/request: expected object, found string"],
    });
    expect(calls).toEqual([]);
    expect(log.error).toHaveBeenCalled();
    expect(JSON.stringify(log.error.mock.calls)).not.toContain("STREAM-KEY");
  });
});
