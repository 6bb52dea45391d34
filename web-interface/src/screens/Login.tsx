import { useEffect, useRef, useState } from "react";
import { Trans, useTranslation } from "react-i18next";
import { Link } from "react-router";
import { useAppNavigate } from "../navigation";
import { useRuntime } from "../context";
import { TitleBar } from "../components/chrome";
import { challengeOf, makeVerifier, signInErrorKey } from "../service/auth";
import { websiteUrl } from "../service/config";
import { RequestError } from "../service/request";
import { parts } from "../store";
import { useAppSelector } from "../context";
import logoDark from "../assets/logo-wordmark-dark.svg";
import logoLight from "../assets/logo-wordmark-light.svg";

type Method = "google" | "email";

// Sign-in and account creation through the system browser.
export function Login({ page }: { page: "login" | "signup" }) {
  const { t } = useTranslation("login");
  const theme = document.documentElement.getAttribute("data-theme");
  useAppSelector((s) => s.config.themeMode);
  const runtime = useRuntime();
  const navigate = useAppNavigate();
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The sign-in page's address when no browser could be opened for it: the
  // user opens it by hand.
  const [byHand, setByHand] = useState<string | null>(null);
  const cancel = useRef<(() => void) | null>(null);
  useEffect(() => () => cancel.current?.(), []);

  async function start(method: Method) {
    cancel.current?.();
    setError(null);
    setByHand(null);
    const verifier = makeVerifier();
    const challenge = await challengeOf(verifier);
    const controller = new AbortController();
    const key = `appAuth:${challenge}`;
    let poll: ReturnType<typeof setInterval> | null = null;
    let inFlight: AbortController | null = null;
    const stopWaiting = () => {
      if (poll) clearInterval(poll);
      poll = null;
      inFlight?.abort();
      runtime.subscriptions.unsubscribe(key);
    };
    cancel.current = () => {
      stopWaiting();
      controller.abort();
    };
    setWaiting(true);

    const approved = new Promise<void>((resolve) => {
      void runtime.subscriptions.subscribe(key, (body) => body.type === "appAuthCreated" && resolve(), {
        historyWindowMs: 60_000,
      });
      poll = setInterval(async () => {
        inFlight = new AbortController();
        try {
          const answer = await runtime.api.appAuthReady(challenge, inFlight.signal);
          if (answer.readyToVerify) resolve();
        } catch (failure) {
          if (!(failure instanceof RequestError && failure.aborted)) console.warn("Poll app auth", failure);
        }
      }, 5_000);
    });
    const address = new URL(`${websiteUrl()}/app-auth-redirect`);
    address.search = new URLSearchParams({ challenge, page, method }).toString();
    try {
      await runtime.openInBrowser(address.toString());
    } catch (failure) {
      console.warn("No browser opened the sign-in page", failure);
      if (!controller.signal.aborted) setByHand(address.toString());
    }
    await Promise.race([
      approved,
      new Promise((resolve) => controller.signal.addEventListener("abort", resolve, { once: true })),
    ]);
    stopWaiting();
    if (controller.signal.aborted) return;
    try {
      const answer = await runtime.api.verifyAppAuth(challenge, verifier, controller.signal);
      await runtime.signedIn(answer.jwt, answer.user, answer.team);
      navigate(page === "signup" && !answer.user.onboardingContentType ? "/onboarding" : "/studio");
    } catch (failure) {
      console.error("Verify app auth", failure);
      const errorKey = failure instanceof RequestError ? signInErrorKey(failure) : "failed";
      if (errorKey) {
        setError(t(errorKey));
        setWaiting(false);
      }
    }
  }

  const goBack = () => {
    cancel.current?.();
    setWaiting(false);
    setByHand(null);
  };
  const copyAddress = (text: string) =>
    runtime.transport
      .invoke("plugin:clipboard-manager|write_text", { text })
      .catch((failure) => console.error("Copy the sign-in address", failure));

  return (
    <main className="login-screen">
      <TitleBar kind="plain" />
      <section className="login-card">
        {waiting ? (
          <>
            <h1>{t("continueInBrowser")}</h1>
            <p>{t(page === "login" ? "finishLogin" : "finishSignup")}</p>
            {byHand && (
              <div className="sign-in-by-hand" role="alert">
                <p>{t("noBrowser")}</p>
                <input
                  readOnly
                  aria-label={t("signInAddress")}
                  value={byHand}
                  onFocus={(e) => e.currentTarget.select()}
                />
                <button onClick={() => copyAddress(byHand)}>{t("copyAddress")}</button>
              </div>
            )}
            <p>
              <Trans
                t={t}
                i18nKey="notSeeing"
                components={{ Link: <a href="#" onClick={(e) => (e.preventDefault(), goBack())} /> }}
              />
            </p>
          </>
        ) : (
          <>
            <img className="logo" src={theme === "light" ? logoLight : logoDark} alt="Quillmoor" height={40} />
            <h1>{t(page === "login" ? "logInTitle" : "signUpTitle")}</h1>
            {error && (
              <p className="form-error" role="alert">
                {error}
              </p>
            )}
            <button onClick={() => start("google")}>{t(page === "login" ? "logInGoogle" : "signUpGoogle")}</button>
            <button onClick={() => start("email")}>{t(page === "login" ? "logInEmail" : "signUpEmail")}</button>
            <Link to={page === "login" ? "/signup" : "/login"}>{t(page === "login" ? "toSignUp" : "toLogIn")}</Link>
          </>
        )}
      </section>
    </main>
  );
}

export function Onboarding() {
  const { t } = useTranslation("studio");
  const { api, store } = useRuntime();
  const navigate = useAppNavigate();
  const choose = async (type: "gaming" | "nonGaming") => {
    try {
      const user = await api.updateUser({ onboardingContentType: type });
      store.dispatch(parts.user.actions.loaded(user));
      navigate("/studio");
    } catch (error) {
      console.error("Update user", error);
    }
  };
  return (
    <main className="onboarding">
      <TitleBar kind="plain" />
      <h1>{t("welcome")}</h1>
      <p>{t("contentQuestion")}</p>
      <button onClick={() => choose("gaming")}>{t("gaming")}</button>
      <button onClick={() => choose("nonGaming")}>{t("nonGaming")}</button>
    </main>
  );
}
