import { createContext, useContext, useEffect } from "react";
import { useSelector, type TypedUseSelectorHook } from "react-redux";
import type { Runtime } from "./runtimeTypes";
import type { RootState } from "./store";

export const RuntimeContext = createContext<Runtime | null>(null);
export const useRuntime = () => {
  const runtime = useContext(RuntimeContext);
  if (!runtime) throw new Error("No runtime");
  return runtime;
};
export const useAppSelector: TypedUseSelectorHook<RootState> = useSelector;

// The native loading screen shows while any loading placeholder is shown.
let placeholders = 0;
let hideTimer: ReturnType<typeof setTimeout> | null = null;
function showNativeLoading() {
  const screen = document.getElementById("native-loading");
  if (hideTimer) clearTimeout(hideTimer);
  hideTimer = null;
  if (screen) screen.classList.remove("hidden");
}
export function hideNativeLoading() {
  if (placeholders > 0) return;
  document.getElementById("root")?.classList.add("ready");
  const screen = document.getElementById("native-loading");
  if (!screen || screen.classList.contains("hidden")) return;
  screen.classList.add("hidden");
  hideTimer = setTimeout(() => screen.remove(), 300);
}

export function LoadingPlaceholder() {
  useEffect(() => {
    placeholders++;
    showNativeLoading();
    return () => {
      placeholders--;
      hideNativeLoading();
    };
  }, []);
  return null;
}
