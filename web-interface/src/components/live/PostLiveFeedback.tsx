// "How was your stream?", shown after a stream ends.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useRuntime } from "../../context";
import { liveOf, setFeedbackTyped } from "../../live/wiring";
import { parts } from "../../store";
import type { Toast } from "../../model/records";

export function PostLiveFeedback({ toast }: { toast: Toast }) {
  const { t } = useTranslation("broadcastModal");
  const runtime = useRuntime();
  const [positive, setPositive] = useState<boolean | null>(null);
  const [text, setText] = useState("");
  const [thanked, setThanked] = useState(false);
  const close = () => {
    setFeedbackTyped(false);
    runtime.store.dispatch(parts.toasts.actions.dismissed("postLiveFeedback"));
  };
  const send = async (event: React.FormEvent) => {
    event.preventDefault();
    const feedbackText = text.trim();
    if (!feedbackText || positive === null) return close();
    const castId = String(toast.values?.castId ?? "");
    const lastEnded = runtime.store.getState().recorder.lastEnded;
    try {
      await liveOf(runtime).streams.castFeedback({
        castId,
        durationMs: Number(toast.values?.durationMs ?? 0),
        wasRecorded: lastEnded.castId === castId && Boolean(lastEnded.recordingId),
        feedbackText,
        isPositive: positive,
      });
      setThanked(true);
      setFeedbackTyped(false);
    } catch (error) {
      console.error("Share post-live feedback", error);
      close();
    }
  };
  if (thanked) return <span>{t("feedbackThanks")}</span>;
  return (
    <form className="post-live-feedback" onSubmit={send}>
      <span>{t("howWasStream")}</span>
      <button type="button" aria-pressed={positive === true} onClick={() => setPositive(true)}>
        {t("great")}
      </button>
      <button type="button" aria-pressed={positive === false} onClick={() => setPositive(false)}>
        {t("notGreat")}
      </button>
      <textarea
        name="feedback"
        value={text}
        maxLength={2000}
        onChange={(e) => (setText(e.target.value), setFeedbackTyped(e.target.value.length > 0))}
      />
      <button type="submit">{t("send")}</button>
    </form>
  );
}
