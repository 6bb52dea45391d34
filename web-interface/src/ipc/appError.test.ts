import { describe, expect, it } from "vitest";
import { appErrorOf, refusalMessage } from "./appError";

const inner = { errorCode: "NotFound", errorType: "Graph", id: "n1", message: "No node found" };

describe("a command's refusal", () => {
  it.each([
    ["a graph error", { Graph: { inner } }, inner],
    [
      "another kind, tagged by its variant",
      {
        Generic: {
          Error: { errorCode: "Error", errorType: "Application", id: null, message: "Failed to get media details" },
        },
      },
      { errorCode: "Error", errorType: "Application", id: null, message: "Failed to get media details" },
    ],
    ["the inner object alone", inner, inner],
    ["an identifier that is not text", { Device: { NotFound: { ...inner, id: 7 } } }, { ...inner, id: null }],
    ["the framework's plain text", "invalid args `id` for command `remove_node`", undefined],
    ["two kinds at once", { Graph: { inner }, Generic: { Error: inner } }, undefined],
    ["wrapped too deep", { A: { B: { C: inner } } }, undefined],
    [
      "an inner object without its message",
      { Generic: { Error: { errorCode: "Error", errorType: "Application", id: null } } },
      undefined,
    ],
    ["nothing", null, undefined],
  ])("%s", (_name, refusal, expected) => expect(appErrorOf(refusal)).toEqual(expected));

  it.each([
    [
      { Recorder: { Error: { errorCode: "Error", errorType: "Recorder", id: null, message: "Recorder is busy" } } },
      "Recorder is busy",
    ],
    ["Missing auth token", "Missing auth token"],
    [new Error("The loopback transport closed"), "The loopback transport closed"],
  ])("%j reads as %s", (refusal, message) => expect(refusalMessage(refusal)).toBe(message));
});
