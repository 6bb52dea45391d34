import { useMemo } from "react";
import { useNavigate, type NavigateFunction } from "react-router";

// A navigation that fails (the history refusing the entry, a route's
// rejected promise) is logged instead of escaping into the handler that
// asked for it, where it would end a click or an effect half done.
export function loggedNavigate(navigate: NavigateFunction): NavigateFunction {
  const logged = (...args: Parameters<NavigateFunction>) => {
    try {
      const done = (navigate as (...a: Parameters<NavigateFunction>) => void | Promise<void>)(...args);
      if (done instanceof Promise) return done.catch((error: unknown) => console.error("Navigation error:", error));
    } catch (error) {
      console.error("Navigation error:", error);
    }
  };
  return logged as NavigateFunction;
}

export function useAppNavigate(): NavigateFunction {
  const navigate = useNavigate();
  return useMemo(() => loggedNavigate(navigate), [navigate]);
}
