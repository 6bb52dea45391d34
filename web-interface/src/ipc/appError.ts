// The core's refusal of a command, as the interface reads it. A command that
// fails with an application error answers it tagged by its kind and variant,
// {"Generic": {"NotFound": E}} or {"Graph": {"inner": E}}, where E is
// {errorCode, errorType, id, message}; the framework's own refusals (a
// missing or ill-typed argument) are plain text.

export interface AppError {
  errorCode: string;
  errorType: string;
  id: string | null;
  message: string;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const isInner = (value: unknown): value is AppError =>
  isObject(value) &&
  typeof value.errorCode === "string" &&
  typeof value.errorType === "string" &&
  typeof value.message === "string";

// E from the tagged form (or E itself); undefined for anything else.
export function appErrorOf(refusal: unknown): AppError | undefined {
  let value = refusal;
  // The kind, then the variant: two single-key wrappers at most.
  for (let wrappers = 0; wrappers <= 2; wrappers++) {
    if (isInner(value))
      return {
        errorCode: value.errorCode,
        errorType: value.errorType,
        id: typeof value.id === "string" ? value.id : null,
        message: value.message,
      };
    if (!isObject(value)) return undefined;
    const keys = Object.keys(value);
    if (keys.length !== 1) return undefined;
    value = value[keys[0]];
  }
  return undefined;
}

// The text a refusal says, for a notice that shows it.
export function refusalMessage(refusal: unknown): string {
  const inner = appErrorOf(refusal);
  if (inner) return inner.message;
  if (refusal instanceof Error) return refusal.message;
  if (typeof refusal === "string") return refusal;
  return String((refusal as { message?: unknown } | null)?.message ?? refusal);
}
