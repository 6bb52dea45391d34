// The dialog primitive: the frame every dialog draws, and the events that
// open and close one by kind (the registry of kinds is `ModalHost`).
import { useTranslation } from "react-i18next";
import type { Runtime } from "../runtime";

export interface ModalProps {
  kind: string;
  [key: string]: unknown;
}

export const openModal = (runtime: Runtime, props: ModalProps) =>
  runtime.events.emit("modal_event", { type: "show", props });
export const closeModal = (runtime: Runtime, kind: string) =>
  runtime.events.emit("modal_event", { type: "close", props: { kind } });

export function Dialog({
  title,
  onClose,
  children,
}: {
  title: string;
  onClose: () => void;
  children: React.ReactNode;
}) {
  const { t } = useTranslation("common");
  return (
    <div className="dialog-backdrop">
      <div className="dialog" role="dialog" aria-label={title}>
        <header>
          <h2>{title}</h2>
          <button aria-label={t("close")} onClick={onClose}>
            ×
          </button>
        </header>
        {children}
      </div>
    </div>
  );
}
