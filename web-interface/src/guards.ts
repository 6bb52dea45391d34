// Page-wide keyboard and mouse guards, and keeping the window focused.
import type { Invoke } from "./ipc/invoker";

const editable = (target: EventTarget | null) => {
  const element = target as HTMLElement | null;
  if (!element) return false;
  return ["INPUT", "TEXTAREA", "SELECT"].includes(element.tagName) || element.isContentEditable;
};

export function installGuards(invoke: Invoke, openInBrowser: (url: string) => Promise<void>) {
  // Links to other sites open in the user's browser, never in this window.
  document.addEventListener(
    "click",
    (event) => {
      const link = (event.target as Element | null)?.closest?.("a[href]") as HTMLAnchorElement | null;
      if (!link) return;
      const target = new URL(link.href, window.location.href);
      if (target.origin === window.location.origin) return;
      event.preventDefault();
      openInBrowser(target.toString()).catch((error) => console.error("Failed to open link", error));
    },
    true,
  );

  document.addEventListener(
    "keydown",
    (event) => {
      // Backspace never navigates back.
      if (event.key === "Backspace" && !editable(event.target)) event.preventDefault();
      // In a multi-line input, Enter without Shift submits the form.
      const target = event.target as HTMLElement | null;
      if (event.key === "Enter" && !event.shiftKey && target?.tagName === "TEXTAREA") {
        event.preventDefault();
        (target as HTMLTextAreaElement).form?.requestSubmit();
      }
    },
    true,
  );
  for (const name of ["mousedown", "mouseup", "auxclick"] as const) {
    document.addEventListener(
      name,
      (event) => {
        if (event.button === 3 || event.button === 4) event.preventDefault();
      },
      true,
    );
  }

  let timer: ReturnType<typeof setTimeout> | null = null;
  const requestFocus = () => {
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => {
      invoke("ensure_window_focus").then(
        () => console.info("Window focus ensured"),
        (error) => console.warn("Failed to ensure window focus:", error),
      );
    }, 100);
  };
  requestFocus();
  window.addEventListener("resize", requestFocus);
  document.addEventListener("fullscreenchange", requestFocus);
}
