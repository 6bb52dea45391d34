// The dialog primitive: the frame every dialog draws, and the events that
// open and close one by kind (the registry of kinds is `ModalHost`), in this
// window at once and in the others through the program.
import { useTranslation } from "react-i18next";
import type { Runtime } from "../runtimeTypes";
import { ModalChannel } from "./modalChannel";

export interface ModalProps {
  kind: string;
  [key: string]: unknown;
}

// One channel per window's runtime: its own dialogs open without waiting
// for the program to pass the event on.
const channels = new WeakMap<Runtime, ModalChannel>();
export function modalChannel(runtime: Runtime) {
  let channel = channels.get(runtime);
  if (!channel) {
    channel = new ModalChannel((event) => runtime.transport.emit("modal_event", event));
    channels.set(runtime, channel);
  }
  return channel;
}

export const openModal = (runtime: Runtime, props: ModalProps) => modalChannel(runtime).send({ type: "show", props });
export const closeModal = (runtime: Runtime, kind: string) =>
  modalChannel(runtime).send({ type: "close", props: { kind } });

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
