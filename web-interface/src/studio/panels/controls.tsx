// What the panels share: sending a command (a failure shows its own notice,
// or the core's reason, or is left to the next "studio_event"), refusing a typed value with its
// reason, and a field that commits what was typed on Enter or when it loses
// the focus.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { useAppSelector, useRuntime } from "../../context";
import { refusalMessage } from "../../ipc/appError";
import { array } from "../../ipc/forms";
import * as forms from "../../ipc/schemas";
import { parts } from "../../store";
import { fieldValue, type Checked, type Handed } from "./values";
import type { CommandName } from "../../ipc/commands";

// Given as a command's failure notice: the notice is the core's reason.
export const showReason: unique symbol = Symbol("showReason");

export function usePanelCommands() {
  const runtime = useRuntime();
  const { t } = useTranslation("studio");
  const notify = (message: string) => runtime.store.dispatch(parts.toasts.actions.added({ name: "error", message }));
  // The interface never edits its own copy: the next "studio_event" shows the result.
  const send = async (command: CommandName, args: object, failure?: string | typeof showReason): Promise<boolean> => {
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
  const sendChecked = <T extends object>(command: CommandName, checked: Checked<T>, failure?: string) => {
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
  const studio = useAppSelector((s) => s.studio.state);
  const [typed, setTyped] = useState(shown);
  const [editing, setEditing] = useState(false);
  const [handed, setHanded] = useState<Handed<typeof studio> | null>(null);
  useEffect(() => {
    if (!editing) setTyped(shown);
  }, [shown, editing]);
  const settled = fieldValue(shown, handed, studio);
  const commit = () => {
    // A blur after Enter or Escape has nothing more to hand over.
    if (!editing) return;
    setEditing(false);
    if (typed !== settled) {
      const entry = { typed, over: shown, studio, answered: false };
      const settle = (next: Handed<typeof studio> | null) =>
        setHanded((current) => (current === entry ? next : current));
      setHanded(entry);
      Promise.resolve(onCommit(typed)).then(
        (taken) => settle(taken === false ? null : { ...entry, answered: true }),
        () => settle(null),
      );
    }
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

export function Switch({
  label,
  checked,
  onChange,
  disabled,
}: {
  label: string;
  checked: boolean;
  onChange: (on: boolean) => void;
  disabled?: boolean;
}) {
  return (
    <label className="switch">
      <input
        type="checkbox"
        role="switch"
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange(e.target.checked)}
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
      .invoke("get_system_fonts", {}, { form: array(forms.systemFont), fallback: [] as forms.SystemFont[] })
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
