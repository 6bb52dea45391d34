import { useEffect, type ReactNode } from "react";
import { shallowEqual } from "react-redux";
import { BrowserRouter, Navigate, Route, Routes } from "react-router";
import { useAppSelector } from "./context";
import { ErrorPage, ResizeHandles, TitleBar, Toasts } from "./components/chrome";
import { LoadingPlaceholder } from "./context";
import { ModalHost } from "./components/modals";
import { Login, Onboarding } from "./screens/Login";
import { PanelMode, Studio } from "./screens/Studio";
import { Account } from "./screens/Account";
import { AddDestination, CustomRtmp, Destinations } from "./screens/Destinations";
import { Casts, Recordings } from "./screens/Lists";
import { applyTheme } from "./theme";

// Compared field by field: a fresh object on every store change would render
// the guards again for each change of any part.
function useLoads() {
  return useAppSelector((s) => {
    const parts = [s.user, s.team, s.studios, s.userFlags];
    const signedIn = s.user.value !== null;
    const relevant = signedIn ? parts : [s.user];
    return {
      error: relevant.map((p) => p.error).find((e) => e) ?? null,
      networkError: relevant.some((p) => p.error === "network"),
      loading: relevant.some((p) => p.loading),
      signedIn,
      studioSelected: s.studios.selectedId !== null,
    };
  }, shallowEqual);
}

function Failed({ network }: { network: boolean }) {
  return <ErrorPage kind={network ? "network" : "unknown"} />;
}

function Start() {
  const loads = useLoads();
  if (loads.error) return <Failed network={loads.networkError} />;
  if (!loads.signedIn && !loads.loading) return <Navigate to="/login" replace />;
  if (loads.loading)
    return (
      <>
        <TitleBar kind="splash" />
        <LoadingPlaceholder />
      </>
    );
  if (loads.studioSelected) return <Navigate to="/studio" replace />;
  return <ErrorPage kind="unknown" />;
}

function SignedOut({ children }: { children: ReactNode }) {
  const { error, networkError, loading, signedIn } = useLoads();
  if (error) return <Failed network={networkError} />;
  if (loading) return <LoadingPlaceholder />;
  return signedIn ? <Navigate to="/studio" replace /> : children;
}

function SignedIn({ children }: { children: ReactNode }) {
  const { error, networkError, loading, signedIn } = useLoads();
  if (error) return <Failed network={networkError} />;
  if (loading) return <LoadingPlaceholder />;
  return signedIn ? children : <Navigate to="/login" replace />;
}

export function App() {
  const themeMode = useAppSelector((s) => s.config.themeMode);
  useEffect(() => applyTheme(themeMode), [themeMode]);
  const query = new URLSearchParams(window.location.search);
  if (query.get("panel") === "true") return <PanelMode id={query.get("id") ?? ""} />;
  const guarded = (screen: ReactNode) => <SignedIn>{screen}</SignedIn>;
  return (
    <BrowserRouter>
      <ResizeHandles />
      <Routes>
        <Route path="/" element={<Start />} />
        <Route
          path="/login"
          element={
            <SignedOut>
              <Login page="login" />
            </SignedOut>
          }
        />
        <Route
          path="/signup"
          element={
            <SignedOut>
              <Login page="signup" />
            </SignedOut>
          }
        />
        <Route path="/onboarding" element={guarded(<Onboarding />)} />
        <Route path="/studio" element={guarded(<Studio />)} />
        <Route path="/destinations" element={guarded(<Destinations />)} />
        <Route path="/destinations/add" element={guarded(<AddDestination />)} />
        <Route path="/destinations/add/customRtmp" element={guarded(<CustomRtmp />)} />
        <Route path="/schedule" element={guarded(<Casts ended={false} />)} />
        <Route path="/stream-history" element={guarded(<Casts ended />)} />
        <Route path="/recordings" element={guarded(<Recordings />)} />
        <Route path="/account" element={guarded(<Account />)} />
        <Route path="/account/:tab" element={guarded(<Account />)} />
        <Route path="*" element={<Navigate to="/" replace />} />
      </Routes>
      <ModalHost />
      <Toasts />
    </BrowserRouter>
  );
}
