import { describe, expect, it } from "vitest";
import type { Transport } from "./ipc/transport";
import { createRuntime } from "./runtime";
import { createStore } from "./store";

// The program's side of the page: answers by command, a refusal for the rest.
function program(answers: Record<string, () => unknown>): Transport {
  return {
    label: "main",
    invoke: async (command) => {
      const answer = answers[command];
      if (!answer) throw new Error(`Command ${command} not found`);
      return answer();
    },
    listen: async () => async () => undefined,
    emit: async () => undefined,
    emitTo: async () => undefined,
  };
}

describe("the signed-in user at start", () => {
  it("is a failure, not a signed-out user, when the program cannot read the token", async () => {
    const store = createStore();
    const transport = program({
      is_app_state_ready: () => null,
      get_auth_token: () =>
        Promise.reject({
          errorCode: "Error",
          errorType: "Application",
          message: "Failed to read the session",
          id: null,
        }),
    });
    const runtime = createRuntime(transport, store, { language: "en" } as never);
    await runtime.reloadUser();
    expect(store.getState().user).toMatchObject({ value: null, loading: false, error: "unknown" });
  });

  it("is signed out when the program keeps no token", async () => {
    const store = createStore();
    const runtime = createRuntime(program({ is_app_state_ready: () => null, get_auth_token: () => null }), store, {
      language: "en",
    } as never);
    await runtime.reloadUser();
    expect(store.getState().user).toMatchObject({ value: null, loading: false, error: null });
  });
});
