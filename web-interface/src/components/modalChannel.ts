// The dialogs of one window. A dialog the page opens or closes changes at
// once and goes out as "modal_event", so that the other windows follow; the
// program hands the event back to this window too, where that copy is
// dropped: applied late, it would undo what the user did since. Events from
// other windows apply as they come.
import type { ModalEvent } from "../ipc/schemas";
import { sameJson } from "../store/studioView";

export class ModalChannel {
  // The page's own events whose copies have not come back yet, oldest first.
  private readonly awaited: ModalEvent[] = [];
  private host: ((event: ModalEvent) => void) | null = null;

  constructor(private readonly emit: (event: ModalEvent) => Promise<void>) {}

  // The page's own change: shown here at once, then told to the other windows.
  async send(event: ModalEvent) {
    this.awaited.push(event);
    this.host?.(event);
    try {
      await this.emit(event);
    } catch (error) {
      // Nothing will come back.
      this.takeAwaited(event);
      console.error("Failed to emit event modal_event", error);
    }
  }

  received(event: ModalEvent) {
    if (!this.takeAwaited(event)) this.host?.(event);
  }

  // The window's dialog host; returns the function that detaches it.
  attach(host: (event: ModalEvent) => void) {
    this.host = host;
    return () => {
      if (this.host === host) this.host = null;
    };
  }

  private takeAwaited(event: ModalEvent) {
    const index = this.awaited.findIndex((own) => sameJson(own, event));
    if (index < 0) return false;
    this.awaited.splice(index, 1);
    return true;
  }
}
