// What the panels share: sending a command (a failure shows its own notice,
// or the core's reason, or is left to the next "studio_event"), refusing a typed value with its
// reason, and a field that commits what was typed on Enter or when it loses
// the focus.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { useAppSelector, useRuntime } from "../context";
import { refusalMessage } from "../ipc/appError";
import * as forms from "../ipc/schemas";
import { parts } from "../store";
import { handedValue, type Checked, type Handed } from "./values";
import type { ArgsOf, CommandName } from "../ipc/commands";

// Given as a command's failure notice: the notice is the core's reason.
export const showReason: unique symbol = Symbol("showReason");

export function usePanelCommands() {
  const runtime = useRuntime();
  const { t } = useTranslation("studio");
  const notify = (message: string) => runtime.store.dispatch(parts.toasts.actions.added({ name: "error", message }));
  // The interface never edits its own copy: the next "studio_event" shows the result.
  const send = async <C extends CommandName>(
    command: C,
    args: ArgsOf<C>,
    failure?: string | typeof showReason,
  ): Promise<boolean> => {
    try {
      await runtime.invoker.invoke(command, args);
      return true;
    } catch (refusal) {
      if (failure === showReason) notify(refusalMessage(refusal));
      else if (failure) notify(failure);
      return false;
    }
  };
  // Sends a checked value, or shows why it was refused and sends nothing.
  const sendChecked = <C extends CommandName>(command: C, checked: Checked<ArgsOf<C>>, failure?: string) => {
    if (!checked.ok) {
      notify(t(checked.reason, checked.values ?? {}));
      return Promise.resolve(false);
    }
    return send(command, checked.value, failure);
  };
  return { runtime, send, sendChecked, notify, t };
}

// A text or number field showing the studio's value; what the user types is
// handed over on Enter or blur (`onCommit`, whose promise says whether the
// program took it), and the field goes on showing it until the program's
// studio brings what came of it, or the program refused it.
export function CommitField({
  label,
  value,
  onCommit,
  type = "text",
  name,
  maxLength,
  step,
  min,
  max,
}: {
  label: string;
  value: string | number;
  onCommit: (typed: string) => unknown;
  type?: "text" | "number";
  name?: string;
  maxLength?: number;
  step?: number;
  min?: number;
  max?: number;
}) {
  const shown = String(value);
  const [typed, setTyped] = useState(shown);
  const [editing, setEditing] = useState(false);
  const [settled, hand] = useHanded(shown);
  useEffect(() => {
    if (!editing) setTyped(shown);
  }, [shown, editing]);
  const commit = () => {
    // A blur after Enter or Escape has nothing more to hand over.
    if (!editing) return;
    setEditing(false);
    if (typed !== settled) hand(typed, () => onCommit(typed));
    setTyped(shown);
  };
  return (
    <label className="commit-field">
      <span>{label}</span>
      <input
        type={type}
        name={name}
        aria-label={label}
        value={editing ? typed : settled}
        maxLength={maxLength}
        step={step}
        min={min}
        max={max}
        onFocus={() => (setEditing(true), setTyped(settled))}
        onChange={(e) => (setEditing(true), setTyped(e.target.value))}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            commit();
          } else if (e.key === "Escape") {
            setTyped(shown);
            setEditing(false);
          }
        }}
      />
    </label>
  );
}

// The value a control shows of the studio's `shown`, and the function that
// hands a new value over (`send` sends it; its promise, false when the
// program refused it, ends the hand-over): see `handedValue`.
function useHanded<T>(shown: T) {
  const studio = useAppSelector((s) => s.studio.state);
  const [handed, setHanded] = useState<Handed<T, typeof studio> | null>(null);
  const hand = (value: T, send: () => unknown) => {
    const entry = { value, over: shown, studio, answered: false };
    const settle = (next: Handed<T, typeof studio> | null) =>
      setHanded((current) => (current === entry ? next : current));
    setHanded(entry);
    Promise.resolve(send()).then(
      (taken) => settle(taken === false ? null : { ...entry, answered: true }),
      () => settle(null),
    );
  };
  return [handedValue(shown, handed, studio), hand] as const;
}

// A switch showing the studio's value; a flip shows at once, as a handed-over field does.
export function Switch({
  label,
  checked,
  onChange,
  disabled,
}: {
  label: string;
  checked: boolean;
  onChange: (on: boolean) => unknown;
  disabled?: boolean;
}) {
  const [shown, hand] = useHanded(checked);
  return (
    <label className="switch">
      <input
        type="checkbox"
        role="switch"
        checked={shown}
        disabled={disabled}
        onChange={(e) => {
          const on = e.target.checked;
          hand(on, () => onChange(on));
        }}
      />
      <span>{label}</span>
    </label>
  );
}

// The installed font families; none when the core cannot list them.
export function useSystemFonts() {
  const runtime = useRuntime();
  const [fonts, setFonts] = useState<forms.SystemFont[]>([]);
  useEffect(() => {
    let live = true;
    void runtime.invoker
      .invoke("get_system_fonts", {}, { fallback: [] as forms.SystemFont[] })
      .then((list) => live && setFonts(list));
    return () => void (live = false);
  }, [runtime]);
  return fonts;
}

// Drag to reorder a list: the props of the item at each place; a drop hands
// the dragged item's place and the drop place to `move`.
export function useDragReorder(move: (from: number, to: number) => unknown) {
  const [dragged, setDragged] = useState<number | null>(null);
  return (index: number) => ({
    draggable: true,
    onDragStart: () => setDragged(index),
    onDragOver: (e: React.DragEvent) => e.preventDefault(),
    onDrop: (e: React.DragEvent) => {
      e.preventDefault();
      if (dragged !== null) void move(dragged, index);
      setDragged(null);
    },
  });
}
