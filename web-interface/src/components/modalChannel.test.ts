import { describe, expect, it, vi } from "vitest";
import type { ModalEvent } from "../ipc/schemas";
import { ModalChannel } from "./modalChannel";

const show = (kind: string, more: Record<string, unknown> = {}): ModalEvent => ({
  type: "show",
  props: { kind, ...more },
});
const close = (kind: string): ModalEvent => ({ type: "close", props: { kind } });

// The channel of a window whose emits the test answers; `shown` lists what
// its host was handed, in order.
function channel(emit: (event: ModalEvent) => Promise<void> = async () => {}) {
  const shown: ModalEvent[] = [];
  const modal = new ModalChannel(emit);
  modal.attach((event) => shown.push(event));
  return { modal, shown };
}

describe("a window's dialogs", () => {
  it("open at once, before the program has passed the event on", () => {
    let emitted: ModalEvent | null = null;
    const { modal, shown } = channel(async (event) => void (emitted = event));
    void modal.send(show("addSource", { sceneId: "s1" }));
    expect(shown).toEqual([show("addSource", { sceneId: "s1" })]);
    expect(emitted).toEqual(show("addSource", { sceneId: "s1" }));
  });

  it("are not changed again by their own events coming back late, in any key order", () => {
    const { modal, shown } = channel();
    void modal.send(show("addSource", { sceneId: "s1" }));
    void modal.send(close("addSource"));
    void modal.send(show("settings"));
    modal.received({ props: { sceneId: "s1", kind: "addSource" }, type: "show" });
    modal.received(close("addSource"));
    modal.received(show("settings"));
    expect(shown).toEqual([show("addSource", { sceneId: "s1" }), close("addSource"), show("settings")]);
  });

  it("follow the events of other windows", () => {
    const { modal, shown } = channel();
    void modal.send(show("settings"));
    modal.received(show("renameNode", { id: "n1" }));
    modal.received({ type: "closeAll" });
    modal.received(show("settings"));
    // Only the copy of its own show was left out.
    expect(shown).toEqual([show("settings"), show("renameNode", { id: "n1" }), { type: "closeAll" }]);
  });

  it("expect no copy of an event that could not be sent", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { modal, shown } = channel(async () => {
      throw new Error("no program");
    });
    await modal.send(show("settings"));
    modal.received(show("settings"));
    expect(shown).toEqual([show("settings"), show("settings")]);
    expect(error).toHaveBeenCalledWith("Failed to emit event modal_event", expect.any(Error));
    error.mockRestore();
  });
});
