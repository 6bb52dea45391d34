import { afterEach, describe, expect, it, vi } from "vitest";
import type { NavigateFunction } from "react-router";
import { loggedNavigate } from "./navigation";

describe("a navigation", () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    [
      "that throws",
      () => {
        throw new Error("refused");
      },
    ],
    ["whose promise rejects", () => Promise.reject(new Error("refused"))],
  ])("%s is logged and does not escape", async (_name, failing) => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const navigate = loggedNavigate(failing as unknown as NavigateFunction);
    await expect(Promise.resolve(navigate("/studio"))).resolves.toBeUndefined();
    expect(logged).toHaveBeenCalledWith("Navigation error:", new Error("refused"));
  });

  it("that succeeds passes its arguments on and logs nothing", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const calls: unknown[][] = [];
    const navigate = loggedNavigate(((...args: unknown[]) => void calls.push(args)) as unknown as NavigateFunction);
    await navigate("/login", { replace: true });
    expect(calls).toEqual([["/login", { replace: true }]]);
    expect(logged).not.toHaveBeenCalled();
  });
});
