// "View on {{platform}}": the link opens in the user's browser, the first
// times after a dialog of tips that the user may turn off for good.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useRuntime } from "../../context";
import type { Runtime } from "../../runtimeTypes";
import { parts } from "../../store";
import { Dialog, openModal, type ModalProps } from "../DialogFrame";

export const kViewOnPlatformTipsFlag = "viewOnPlatformTips";

export function openPlatformLink(runtime: Runtime, link: string, platform: string) {
  if (runtime.store.getState().userFlags.value.includes(kViewOnPlatformTipsFlag)) {
    return void runtime.openInBrowser(link).catch((error) => console.error("Open platform link", error));
  }
  void openModal(runtime, { kind: "viewOnPlatform", link, platform });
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
