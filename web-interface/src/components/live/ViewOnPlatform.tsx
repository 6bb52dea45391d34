// "View on {{platform}}": the link opens in the user's browser, the first
// times after a dialog of tips that the user may turn off for good.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useAppSelector, useRuntime } from "../../context";
import { sortFeeds, viewLink } from "../../live/streams";
import { platformNames } from "../../service/api";
import type { Runtime } from "../../runtimeTypes";
import { parts } from "../../store";
import type { Cast } from "../../model/records";
import { Dialog, openModal, type ModalProps } from "../DialogFrame";

export const kViewOnPlatformTipsFlag = "viewOnPlatformTips";

export function openPlatformLink(runtime: Runtime, link: string, platform: string) {
  if (runtime.store.getState().userFlags.value.includes(kViewOnPlatformTipsFlag)) {
    return void runtime.openInBrowser(link).catch((error) => console.error("Open platform link", error));
  }
  void openModal(runtime, { kind: "viewOnPlatform", link, platform });
}

// One "View on {{platform}}" entry per feed of `cast` that has a link.
export function ViewLinks({ cast }: { cast: Cast }) {
  const { t } = useTranslation("broadcastModal");
  const runtime = useRuntime();
  const destinations = useAppSelector((s) => s.destinations.list);
  return (
    <>
      {sortFeeds(cast.feeds ?? [], destinations).map((feed) => {
        const link = viewLink(
          feed,
          destinations.find((d) => d.id === feed.destinationId),
        );
        const platform = platformNames[feed.platform] ?? feed.platform;
        return (
          link && (
            <button key={feed.id} role="menuitem" onClick={() => openPlatformLink(runtime, link, platform)}>
              {t("viewOn", { platform })}
            </button>
          )
        );
      })}
    </>
  );
}

export function ViewOnPlatformDialog({ props, onClose }: { props: ModalProps; onClose: () => void }) {
  const { t } = useTranslation("broadcastModal");
  const runtime = useRuntime();
  const [never, setNever] = useState(false);
  const platform = typeof props.platform === "string" ? props.platform : "";
  const link = typeof props.link === "string" ? props.link : "";
  const go = async () => {
    if (never) {
      runtime.store.dispatch(parts.userFlags.actions.set(kViewOnPlatformTipsFlag));
      runtime.api.setUserFlag(kViewOnPlatformTipsFlag).catch((error) => console.error("Set user flag", error));
    }
    try {
      await runtime.openInBrowser(link);
    } catch (error) {
      console.error("Open platform link", error);
    }
    onClose();
  };
  return (
    <Dialog title={t("openingLink")} onClose={onClose}>
      <p>{t("tipsTitle")}</p>
      <ul>
        <li>{t("tip1")}</li>
        <li>{t("tip2")}</li>
        <li>{t("tip3")}</li>
      </ul>
      <label>
        <input type="checkbox" checked={never} onChange={(e) => setNever(e.target.checked)} />
        {t("dontShowTips")}
      </label>
      <button onClick={go} disabled={!link}>
        {t("continueTo", { platform })}
      </button>
    </Dialog>
  );
}
