// The active scene's sources, subscribed to their own memoised list: a
// studio event that leaves them as they were renders nothing here.
import { memo } from "react";
import { useAppSelector, useRuntime } from "../context";
import { parts } from "../store";
import { selectActiveSceneNodes } from "../store/studioView";

// Each node is a button: choosing one opens it in the inspector.
export const SourceList = memo(function SourceList() {
  const runtime = useRuntime();
  const nodes = useAppSelector(selectActiveSceneNodes);
  return (
    <ul>
      {nodes.map((n) => (
        <li key={n.nodeId} data-testid="source-node">
          <button onClick={() => runtime.store.dispatch(parts.studio.actions.nodeSelected(n.nodeId))}>{n.name}</button>
        </li>
      ))}
    </ul>
  );
});
