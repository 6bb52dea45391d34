// What an empty list shows: the illustration and its text, with whatever the
// user can do about it below.
import type { ReactNode } from "react";
import emptyPicture from "../assets/empty.svg";

export function EmptyList({ text, children }: { text: string; children?: ReactNode }) {
  return (
    <div className="empty" data-testid="empty-list">
      <img src={emptyPicture} alt="" width={160} height={120} />
      <p>{text}</p>
      {children}
    </div>
  );
}
