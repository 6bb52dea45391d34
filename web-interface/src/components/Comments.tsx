// The live comments of the selected stream: the list (a click shows a comment
// on the programme), each comment's moderation menu, and the comment box.
// Names and texts from the platforms are React text nodes, never markup.
import { memo, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useAppSelector, useRuntime } from "../context";
import { RequestError } from "../service/request";
import { serviceErrorCodes, statusTextKey } from "../service/api";
import {
  acceptsComments,
  activeCommentArgs,
  checkComment,
  commentActions,
  commentText,
  isNearEnd,
  kTimeoutMs,
  type CommentAction,
  type Feed,
} from "../service/comments";
import { parts } from "../store";
import { exampleCommentId, type Comment } from "../model/records";

const kAllFeeds = "all";

function useCommentFeeds(): Feed[] {
  const castId = useAppSelector((s) => s.team.value?.selectedCastId ?? null);
  const casts = useAppSelector((s) => s.casts.list);
  const destinations = useAppSelector((s) => s.destinations.list);
  return useMemo(() => {
    const cast = casts.find((c) => c.id === castId);
    const feeds = Array.isArray(cast?.feeds) ? (cast.feeds as Partial<Feed>[]) : [];
    return feeds.filter((f): f is Feed => {
      if (typeof f?.id !== "string" || typeof f.platform !== "string" || typeof f.destinationId !== "string")
        return false;
      return acceptsComments(f.platform, destinations.find((d) => d.id === f.destinationId)?.platformType);
    });
  }, [casts, castId, destinations]);
}

// The text of a failed request: a known service code, else its status.
function useFailureText() {
  const { t, i18n } = useTranslation("api");
  return (error: unknown) => {
    if (error instanceof RequestError) {
      const code = (error.data as { code?: unknown }).code;
      if (
        typeof code === "string" &&
        (serviceErrorCodes as readonly string[]).includes(code) &&
        i18n.exists(`api:${code}`)
      )
        return t(code);
      const key = statusTextKey(error);
      if (key) return t(key);
    }
    return t("status400");
  };
}

// Its own selectors keep it current; a studio event does not render it.
export const CommentsPanel = memo(function CommentsPanel() {
  const { t } = useTranslation("studio");
  const runtime = useRuntime();
  const comments = useAppSelector((s) => s.engagement.comments);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [activeHidden, setActiveHidden] = useState(false);
  const [unseen, setUnseen] = useState(false);
  const list = useRef<HTMLOListElement>(null);
  const following = useRef(true);

  useLayoutEffect(() => {
    const box = list.current;
    if (!box) return;
    if (following.current) box.scrollTop = box.scrollHeight;
    else setUnseen(true);
    // Runs when a comment is added or the last one changes, not on every edit of an older one.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [comments.length, comments[comments.length - 1]?.id]);

  const onScroll = () => {
    const box = list.current;
    if (!box) return;
    following.current = isNearEnd(box);
    if (following.current) setUnseen(false);
    const active = activeId ? box.querySelector(`[data-comment-id="${CSS.escape(activeId)}"]`) : null;
    if (!active) return setActiveHidden(activeId !== null);
    const a = active.getBoundingClientRect();
    const b = box.getBoundingClientRect();
    setActiveHidden(a.bottom < b.top || a.top > b.bottom);
  };
  const toEnd = () => {
    const box = list.current;
    if (box) box.scrollTop = box.scrollHeight;
    following.current = true;
    setUnseen(false);
  };
  const show = async (comment: Comment | null) => {
    try {
      await runtime.invoker.invoke("set_active_comment", { args: comment ? activeCommentArgs(comment) : null });
      setActiveId(comment?.id ?? null);
      setActiveHidden(false);
    } catch {
      runtime.store.dispatch(parts.toasts.actions.added({ name: "error", message: t("failedShowComment") }));
    }
  };

  return (
    <aside className="panel comments-panel" data-testid="comments-panel">
      <h2>{t("comments")}</h2>
      <ol className="comments" ref={list} onScroll={onScroll}>
        {comments.map((comment) => (
          <CommentItem
            key={comment.id}
            comment={comment}
            active={comment.id === activeId}
            onShow={() => show(comment)}
          />
        ))}
      </ol>
      {unseen && (
        <button className="more-comments" onClick={toEnd}>
          {t("moreComments")}
        </button>
      )}
      {activeId && activeHidden && <button onClick={() => show(null)}>{t("hideSelectedComment")}</button>}
      <CommentBox />
    </aside>
  );
});

function CommentItem({ comment, active, onShow }: { comment: Comment; active: boolean; onShow: () => void }) {
  const { t } = useTranslation("studio");
  const runtime = useRuntime();
  const failureText = useFailureText();
  const [menu, setMenu] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const actions = comment.id === exampleCommentId ? [] : commentActions(comment.platform);
  const run = async (action: CommentAction) => {
    setFailure(null);
    try {
      if (action === "delete") {
        await runtime.api.deleteComment(comment.feedId, comment.id);
        runtime.store.dispatch(parts.engagement.actions.commentDeleted(comment.id));
      } else {
        const ban = {
          displayName: comment.author.name,
          id: comment.author.id,
          ...(action === "timeout" ? { durationMs: kTimeoutMs } : {}),
        };
        await runtime.api.chatBan(comment.feedId, ban);
      }
      setMenu(false);
    } catch (error) {
      console.error(action === "delete" ? "Delete comment" : "Create chat ban", error);
      setFailure(failureText(error));
    }
  };
  const posting = (comment as Comment & { postingError?: string }).postingError;
  return (
    <li className={active ? "comment active" : "comment"} data-testid="comment" data-comment-id={comment.id}>
      <button className="comment-body" onClick={onShow}>
        <span className="comment-author">{comment.author.name}</span>
        <span className="comment-text">{commentText(comment)}</span>
      </button>
      {posting && <span className="comment-error">{posting}</span>}
      {actions.length > 0 && (
        <button
          className="comment-menu-button"
          aria-label={t("commentMenu")}
          aria-expanded={menu}
          onClick={() => setMenu(!menu)}
        >
          ⋯
        </button>
      )}
      {menu && (
        <div role="menu" className="comment-menu">
          {actions.map((action) => (
            <button key={action} role="menuitem" onClick={() => run(action)}>
              {t(`comment_${action}`)}
            </button>
          ))}
          {failure && (
            <p className="menu-error" role="alert">
              {failure}
            </p>
          )}
        </div>
      )}
    </li>
  );
}

function CommentBox() {
  const { t } = useTranslation("studio");
  const runtime = useRuntime();
  const feeds = useCommentFeeds();
  const failureText = useFailureText();
  const [text, setText] = useState("");
  const [target, setTarget] = useState(kAllFeeds);
  const [problem, setProblem] = useState<string | null>(null);
  const chosen = target === kAllFeeds ? feeds : feeds.filter((f) => f.id === target);
  const send = async (event: React.FormEvent) => {
    event.preventDefault();
    const check = checkComment(text, chosen);
    if (!check.ok) return setProblem(t(`comment_${check.reason}`, { limit: check.limit }));
    setProblem(null);
    setText("");
    const a = parts.engagement.actions;
    await Promise.all(
      chosen.map(async (feed) => {
        try {
          runtime.store.dispatch(a.commentsReceived([await runtime.api.createComment(feed.id, check.text)]));
        } catch (error) {
          console.error("Create comment", error);
          const code = error instanceof RequestError ? (error.data as { code?: unknown }).code : undefined;
          if (typeof code !== "string" || !(serviceErrorCodes as readonly string[]).includes(code))
            return setProblem(failureText(error));
          // A refusal the interface knows is kept beside the list with its reason.
          const local: Comment & { postingError: string } = {
            id: `local-${feed.id}-${Date.now()}`,
            castId: "",
            feedId: feed.id,
            destinationId: feed.destinationId,
            platform: feed.platform,
            author: { id: "self", name: t("you") },
            type: "text",
            fragments: [{ type: "text", text: check.text }],
            createdAt: Date.now(),
            postingError: failureText(error),
          };
          runtime.store.dispatch(a.commentsReceived([local]));
        }
      }),
    );
  };
  return (
    <form className="comment-box" onSubmit={send}>
      <select aria-label={t("commentTarget")} value={target} onChange={(e) => setTarget(e.target.value)}>
        <option value={kAllFeeds}>{t("allDestinations")}</option>
        {feeds.map((feed) => (
          <option key={feed.id} value={feed.id}>
            {feed.platform}
          </option>
        ))}
      </select>
      <textarea
        name="comment"
        aria-label={t("commentPlaceholder")}
        placeholder={t("commentPlaceholder")}
        value={text}
        onChange={(e) => setText(e.target.value)}
      />
      {problem && (
        <p role="alert" className="comment-problem">
          {problem}
        </p>
      )}
      <button type="submit" disabled={feeds.length === 0}>
        {t("sendComment")}
      </button>
    </form>
  );
}
