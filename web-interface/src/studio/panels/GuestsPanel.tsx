// The other participants with their sources' live previews, renaming a
// guest, inviting one, and the studio chat. Names and messages from peers
// are shown as text, never as markup.
import { useEffect, useMemo, useRef, useState } from "react";
import { useAppSelector } from "../../context";
import { openModal } from "../../components/DialogFrame";
import { randomId } from "../../service/socket";
import { parts } from "../../store";
import { usePanelCommands } from "../../components/controls";
import { elementsPanelScrolled } from "./panelGeometry";
import { chatMessageArgs } from "./sidePanelArgs";
import { guestsOf } from "../../model/studioModel";
import { limits } from "../../components/values";

export function GuestsPanel() {
  const { runtime, t } = usePanelCommands();
  const state = useAppSelector((s) => s.studio.state);
  const ownClientId = useAppSelector((s) => s.config.clientKeys?.clientId ?? null);
  const sceneId = state?.settings.activeSceneId;
  const guests = useMemo(
    () => guestsOf(state?.clients, state?.graph, ownClientId, sceneId),
    [state?.clients, state?.graph, ownClientId, sceneId],
  );
  const list = useRef<HTMLUListElement>(null);
  usePanelPreviews(list, "guestPanel", guests);
  return (
    <section className="panel guests-panel" data-testid="guests-panel" aria-label={t("guests")}>
      <h2>{t("guests")}</h2>
      <button disabled={!sceneId} onClick={() => openModal(runtime, { kind: "inviteGuest", sceneId })}>
        {t("addGuest")}
      </button>
      {guests.length === 0 ? (
        <p className="muted">{t("noGuests")}</p>
      ) : (
        <ul ref={list} className="guest-list">
          {guests.map((guest) => (
            <li key={guest.clientId} data-testid="guest">
              <strong>{guest.name}</strong>
              {guest.headline && <span className="headline">{guest.headline}</span>}
              <button
                aria-label={t("renameGuestNamed", { name: guest.name })}
                onClick={() =>
                  openModal(runtime, {
                    kind: "renameGuest",
                    clientId: guest.clientId,
                    name: guest.name,
                    headline: guest.headline,
                  })
                }
              >
                ✎
              </button>
              <ul>
                {guest.sources.map((s) => (
                  <li key={s.sourceId} className="guest-source">
                    <div className="preview" data-node-id={s.nodeId ?? ""} data-source-id={s.sourceId} />
                    <span>{s.name}</span>
                  </li>
                ))}
              </ul>
            </li>
          ))}
        </ul>
      )}
      <StudioChat />
    </section>
  );
}

// Reports where the list's previews lie whenever the list is resized or scrolled.
function usePanelPreviews(list: React.RefObject<HTMLElement | null>, id: "guestPanel", dependency: unknown) {
  const { runtime } = usePanelCommands();
  useEffect(() => {
    const element = list.current;
    if (!element) return;
    const report = () => {
      const payload = elementsPanelScrolled(id, element, { width: window.innerWidth, height: window.innerHeight });
      if (payload) void runtime.events.emitTo(runtime.transport.label, "graphics-input", payload);
    };
    report();
    const observer = new ResizeObserver(report);
    observer.observe(element);
    element.addEventListener("scroll", report, { passive: true });
    return () => {
      observer.disconnect();
      element.removeEventListener("scroll", report);
    };
  }, [runtime, list, id, dependency]);
}

function StudioChat() {
  const { runtime, send, notify, t } = usePanelCommands();
  const messages = useAppSelector((s) => s.privateChat.messages);
  const ownClientId = useAppSelector((s) => s.config.clientKeys?.clientId ?? "");
  const [text, setText] = useState("");
  const submit = async (event: React.FormEvent) => {
    event.preventDefault();
    const checked = chatMessageArgs(text, randomId());
    if (!checked.ok) return notify(t(checked.reason, checked.values ?? {}));
    const { payload } = checked.value;
    // The own message shows at once; the core's event for it replaces it by identifier.
    runtime.store.dispatch(
      parts.privateChat.actions.received({
        id: payload.id,
        clientId: ownClientId,
        createdAt: Date.now(),
        displayName: payload.displayName,
        text: payload.text,
      }),
    );
    setText("");
    await send("create_private_chat_message", checked.value, t("failedSendChat"));
  };
  return (
    <div className="studio-chat" data-testid="studio-chat">
      <h3>{t("studioChat")}</h3>
      <ol className="chat-messages">
        {messages.map((m) => (
          <li key={m.id} data-testid="chat-message">
            <strong>{m.clientId === ownClientId ? t("you") : m.displayName}</strong> <span>{m.text}</span>
          </li>
        ))}
      </ol>
      <form onSubmit={submit}>
        <textarea
          name="chatMessage"
          aria-label={t("chatMessage")}
          value={text}
          maxLength={limits.chatMessage}
          onChange={(e) => setText(e.target.value)}
        />
        <button type="submit" disabled={!text.trim()}>
          {t("sendComment")}
        </button>
      </form>
    </div>
  );
}
