// An open menu closes on a press outside it or on Escape.
import { useEffect } from "react";

export function useDismiss(open: boolean, close: () => void, menuSelector = "[role=menu]") {
  useEffect(() => {
    if (!open) return;
    const pressed = (event: PointerEvent) => {
      if (!(event.target instanceof Element) || !event.target.closest(menuSelector)) close();
    };
    const key = (event: KeyboardEvent) => event.key === "Escape" && close();
    // Added after the press that opened the menu has finished.
    const timer = setTimeout(() => {
      window.addEventListener("pointerdown", pressed, true);
      window.addEventListener("keydown", key);
    });
    return () => {
      clearTimeout(timer);
      window.removeEventListener("pointerdown", pressed, true);
      window.removeEventListener("keydown", key);
    };
  }, [open, close, menuSelector]);
}
