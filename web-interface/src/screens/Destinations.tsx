import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { Link } from "react-router";
import { useAppNavigate } from "../navigation";
import { useAppSelector, useRuntime } from "../context";
import { TitleBar } from "../components/chrome";
import { destinationAccess, platformNames, statusTextKey } from "../service/api";
import { websiteUrl } from "../service/config";
import { RequestError } from "../service/request";
import { sortDestinations } from "../live/streams";
import { parts } from "../store";
import type { Destination } from "../model/records";
import { openModal } from "../components/DialogFrame";
import { validateCustomRtmp, type CustomRtmpFields } from "../service/forms";

export function Destinations() {
  const { t } = useTranslation("destinations");
  const stored = useAppSelector((s) => s.destinations.list);
  const list = useMemo(() => sortDestinations(stored), [stored]);
  const runtime = useRuntime();
  return (
    <main className="destinations-screen">
      <TitleBar kind="studio" />
      <h1>{t("title")}</h1>
      <Link to="/destinations/add">{t("add")}</Link>
      {list.length === 0 && <p className="muted">{t("empty")}</p>}
      <ul>
        {list.map((d) => {
          const access = destinationAccess(d);
          return (
            <li key={d.id} data-testid="destination">
              <span className="platform">{platformNames[d.platform] ?? d.platform}</span>{" "}
              <span className="name">{d.displayName}</span>
              {access !== "valid" && <span className="access">{t(access)}</span>}
              {access !== "valid" && d.platform !== "customrtmp" && (
                <ConnectButton platform={d.platform} destination={d} label={t("reauthorize")} />
              )}
              <button onClick={() => openModal(runtime, { kind: "deleteDestination", destinationId: d.id })}>
                {t("delete")}
              </button>
            </li>
          );
        })}
      </ul>
    </main>
  );
}

function ConnectButton({
  platform,
  platformType,
  destination,
  label,
}: {
  platform: string;
  platformType?: string;
  destination?: Destination;
  label: string;
}) {
  const runtime = useRuntime();
  const teamId = useAppSelector((s) => s.team.value?.id);
  const connect = async () => {
    try {
      const { token } = await runtime.api.browserLoginToken();
      const address = new URL(`${websiteUrl()}/oauth-start`);
      const query: Record<string, string> = {
        loginToken: token,
        platform,
        reason: "destination",
        teamId: teamId ?? "",
      };
      const type = destination?.platformType ?? platformType;
      if (type) query.platformType = type;
      if (destination) query.destinationId = destination.id;
      address.search = new URLSearchParams(query).toString();
      await runtime.openInBrowser(address.toString());
    } catch (error) {
      console.error("Connect platform", error instanceof RequestError ? error.statusCode : error);
    }
  };
  return <button onClick={connect}>{label}</button>;
}

export function AddDestination() {
  const { t } = useTranslation(["oauth", "destinations"]);
  return (
    <main className="destinations-screen">
      <TitleBar kind="studio" />
      <h1>{t("destinations:add")}</h1>
      <ConnectButton platform="facebook" platformType="profile" label={t("facebookProfile")} />
      <ConnectButton platform="facebook" platformType="page" label={t("facebookPage")} />
      {["twitch", "youtube", "xtwitter"].map((p) => (
        <ConnectButton key={p} platform={p} label={t("connect", { platform: platformNames[p] })} />
      ))}
      <Link to="/destinations/add/customRtmp">{t("destinations:customRtmp")}</Link>
    </main>
  );
}

export function CustomRtmp() {
  const { t } = useTranslation(["destinations", "api"]);
  const runtime = useRuntime();
  const navigate = useAppNavigate();
  const teamId = useAppSelector((s) => s.team.value?.id);
  const [fields, setFields] = useState<CustomRtmpFields>({
    ingestionAddress: "",
    streamKey: "",
    displayName: "",
    withCredentials: false,
    ingestionUsername: "",
    ingestionPassword: "",
  });
  const [errors, setErrors] = useState<Partial<Record<keyof CustomRtmpFields, string>>>({});
  const [failure, setFailure] = useState<string | null>(null);
  // From the latest fields, never from the ones this render saw: several
  // keys can land before the next render.
  const change = (next: Partial<CustomRtmpFields>) => setFields((current) => ({ ...current, ...next }));
  const field = (name: keyof CustomRtmpFields, type = "text") => (
    <label>
      {t(
        name === "ingestionAddress"
          ? "serverUrl"
          : name === "ingestionUsername"
            ? "username"
            : name === "ingestionPassword"
              ? "password"
              : name,
      )}
      <input
        type={type}
        name={name}
        value={String(fields[name])}
        onChange={(e) => change({ [name]: e.target.value })}
      />
      {errors[name] && <span className="field-error">{t(errors[name]!)}</span>}
    </label>
  );
  const submit = async (event: React.FormEvent) => {
    event.preventDefault();
    const { errors: found, body } = validateCustomRtmp(fields);
    setErrors(found);
    if (Object.keys(found).length > 0 || !teamId) return;
    try {
      const destination = await runtime.api.createCustomRtmp(teamId, body);
      runtime.store.dispatch(parts.destinations.actions.created(destination));
      navigate("/destinations");
    } catch (error) {
      console.error("Create custom rtmp destination", error);
      const key = error instanceof RequestError ? statusTextKey(error) : null;
      setFailure(key ? t(`api:${key}`) : t("failed"));
    }
  };
  return (
    <main className="destinations-screen">
      <TitleBar kind="studio" />
      <h1>{t("customRtmp")}</h1>
      <form onSubmit={submit}>
        {field("ingestionAddress")}
        {field("streamKey", "password")}
        {field("displayName")}
        <label>
          <input
            type="checkbox"
            checked={fields.withCredentials}
            onChange={(e) => change({ withCredentials: e.target.checked })}
          />
          {t("withCredentials")}
        </label>
        {fields.withCredentials && field("ingestionUsername")}
        {fields.withCredentials && field("ingestionPassword", "password")}
        {failure && (
          <p className="form-error" role="alert">
            {failure}
          </p>
        )}
        <button type="submit">{t("save")}</button>
      </form>
    </main>
  );
}
