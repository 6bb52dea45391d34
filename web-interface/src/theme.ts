// The theme mode on the page: the mode itself and the theme it resolves to.
import type { ThemeMode } from "./ipc/schemas";

const prefersLight = () => window.matchMedia?.("(prefers-color-scheme: light)");
let watching: MediaQueryList | undefined;
let current: ThemeMode = "dark";

function apply() {
  const resolved = current === "system" ? (prefersLight()?.matches ? "light" : "dark") : current;
  document.documentElement.setAttribute("data-theme-mode", current);
  document.documentElement.setAttribute("data-theme", resolved);
}

export function applyTheme(mode: ThemeMode) {
  current = mode;
  apply();
  if (!watching) {
    watching = prefersLight();
    watching?.addEventListener("change", () => current === "system" && apply());
  }
}
