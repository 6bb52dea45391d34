import { useState } from "react";
import { useTranslation } from "react-i18next";
import { NavLink, useParams } from "react-router";
import { useAppNavigate } from "../navigation";
import { useAppSelector, useRuntime } from "../context";
import { TitleBar } from "../components/chrome";
import { AvatarPicker } from "../components/Avatars";
import { chooseLanguage } from "../i18n";
import { refusalMessage } from "../ipc/appError";
import { isLanguage, languages } from "../i18n/language";
import { storage } from "../storage";
import { parts } from "../store";

const languageNames = { en: "English", es: "Español", fr: "Français", pt: "Português" };
const tabs = ["details", "billing", "team", "referrals"] as const;

export function Account() {
  const { t, i18n } = useTranslation("studioWeb");
  const runtime = useRuntime();
  const navigate = useAppNavigate();
  const user = useAppSelector((s) => s.user.value);
  const { tab } = useParams();
  const shown = tabs.includes(tab as never) ? tab : "details";
  const [confirming, setConfirming] = useState(false);
  const signOut = async () => {
    setConfirming(false);
    try {
      await runtime.logout();
      navigate("/login");
    } catch (error) {
      runtime.store.dispatch(parts.toasts.actions.added({ name: "error", message: refusalMessage(error) }));
    }
  };
  return (
    <main className="account-screen">
      <TitleBar kind="studio" />
      <header>
        <h1>{t("accountSettings")}</h1>
        <button onClick={() => setConfirming(true)}>{t("signOut")}</button>
      </header>
      {confirming && (
        <div className="confirm" role="alertdialog">
          <p>{t("signOutQuestion", { email: user?.email ?? t("noEmail") })}</p>
          <button onClick={signOut}>{t("signOut")}</button>
          <button onClick={() => setConfirming(false)}>{t("common:cancel")}</button>
        </div>
      )}
      <div className="account-identity">
        <SelectedAvatar />
        <p className="account-email" data-testid="account-email">
          {user?.email || t("noEmail")}
        </p>
      </div>
      <nav className="tabs">
        <NavLink to="/account/details">{t("accountDetails")}</NavLink>
        <NavLink to="/account/billing">{t("billing")}</NavLink>
        <NavLink to="/account/team">{t("teamSettings")}</NavLink>
        <NavLink to="/account/referrals">{t("referrals")}</NavLink>
      </nav>
      {shown === "details" ? (
        <section>
          <p>
            {t("name")}: {user?.name ?? ""}
          </p>
          <p>
            {t("email")}: {user?.email || t("noEmail")}
          </p>
          <AvatarPicker />
          <label>
            {t("common:language")}
            <select
              data-testid="language"
              value={i18n.language}
              onChange={(e) => isLanguage(e.target.value) && chooseLanguage(i18n, storage, e.target.value)}
            >
              {languages.map((l) => (
                <option key={l} value={l}>
                  {languageNames[l]}
                </option>
              ))}
            </select>
          </label>
        </section>
      ) : (
        <section>
          <p>{t("placeholder")}</p>
        </section>
      )}
    </main>
  );
}

function SelectedAvatar() {
  const avatars = useAppSelector((s) => s.avatars);
  const url = avatars.list.find((a) => a.id === avatars.selectedId)?.url;
  return url ? (
    <img className="account-avatar" data-testid="account-avatar" src={url} alt="" width={48} height={48} />
  ) : (
    <span className="account-avatar avatar-default" data-testid="account-avatar" />
  );
}
