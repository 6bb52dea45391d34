// JSON forms of what the core answers and emits: each form checks a value
// and lists every fault with its path ("/" for the root), so that a wrong
// answer is refused with a precise reason instead of reaching the state.

export interface Fault {
  path: string;
  message: string;
}

export interface Form<T> {
  check(value: unknown, path?: string): Fault[];
  // Only for the type: never holds a value.
  readonly _type?: T;
}

export type FormType<F> = F extends Form<infer T> ? T : never;

const at = (path: string, key: string | number) => `${path === "/" ? "" : path}/${key}`;
const describe = (value: unknown) =>
  value === null
    ? "null"
    : Array.isArray(value)
      ? "array"
      : typeof value === "number" && !Number.isFinite(value)
        ? "non-finite number"
        : typeof value;
const fault = (path: string, message: string): Fault[] => [{ path, message }];
const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

function primitive<T>(name: string, accepts: (value: unknown) => boolean): Form<T> {
  return {
    check: (value, path = "/") => (accepts(value) ? [] : fault(path, `expected ${name}, found ${describe(value)}`)),
  };
}

export const string = primitive<string>("string", (v) => typeof v === "string");
export const boolean = primitive<boolean>("boolean", (v) => typeof v === "boolean");
export const number = primitive<number>("number", (v) => typeof v === "number" && Number.isFinite(v));
export const integer = primitive<number>("integer", (v) => Number.isInteger(v));
export const unknown: Form<unknown> = { check: () => [] };
// Any object: a record whose members another reader checks.
export const objectValue = primitive<object>("object", isObject);
export const nullValue = primitive<null>("null", (v) => v === null);

export function oneOf<const T extends readonly (string | number)[]>(...values: T): Form<T[number]> {
  return {
    check: (value, path = "/") =>
      values.includes(value as T[number])
        ? []
        : fault(
            path,
            `expected one of ${values.map((v) => JSON.stringify(v)).join(", ")}, found ${JSON.stringify(value)}`,
          ),
  };
}

export function nullable<T>(form: Form<T>): Form<T | null> {
  return { check: (value, path = "/") => (value === null ? [] : form.check(value, path)) };
}

export function array<T>(form: Form<T>): Form<T[]> {
  return {
    check: (value, path = "/") =>
      Array.isArray(value)
        ? value.flatMap((item, index) => form.check(item, at(path, index)))
        : fault(path, `expected array, found ${describe(value)}`),
  };
}

export function tuple<T extends unknown[]>(...forms: { [K in keyof T]: Form<T[K]> }): Form<T> {
  return {
    check: (value, path = "/") => {
      if (!Array.isArray(value)) return fault(path, `expected array, found ${describe(value)}`);
      if (value.length !== forms.length) return fault(path, `expected ${forms.length} items, found ${value.length}`);
      return forms.flatMap((form, index) => form.check(value[index], at(path, index)));
    },
  };
}

export function record<T>(form: Form<T>): Form<Record<string, T>> {
  return {
    check: (value, path = "/") =>
      isObject(value)
        ? Object.entries(value).flatMap(([key, item]) => form.check(item, at(path, key)))
        : fault(path, `expected object, found ${describe(value)}`),
  };
}

// A key marked optional may be absent (or null); other keys must be present.
// Keys the form does not name are allowed: the core may say more than is read.
export type Shape = Record<string, Form<unknown> | { optional: Form<unknown> }>;
type ShapeType<S extends Shape> = {
  [K in keyof S as S[K] extends { optional: unknown } ? never : K]: FormType<S[K]>;
} & {
  [K in keyof S as S[K] extends { optional: unknown } ? K : never]?: S[K] extends { optional: Form<infer T> }
    ? T | null
    : never;
};

export const optional = <T>(form: Form<T>) => ({ optional: form });

export function object<S extends Shape>(shape: S): Form<ShapeType<S>> {
  return {
    check: (value, path = "/") => {
      if (!isObject(value)) return fault(path, `expected object, found ${describe(value)}`);
      return Object.entries(shape).flatMap(([key, entry]) => {
        const inner = at(path, key);
        if ("optional" in entry)
          return value[key] === undefined || value[key] === null ? [] : entry.optional.check(value[key], inner);
        if (!(key in value)) return fault(path, `missing property "${key}"`);
        return entry.check(value[key], inner);
      });
    },
  };
}

// Matched by the tag first; the faults of the matching variant follow.
export function tagged<V extends Record<string, Form<unknown>>>(tag: string, variants: V): Form<FormType<V[keyof V]>> {
  return {
    check: (value, path = "/") => {
      if (!isObject(value)) return fault(path, `expected object, found ${describe(value)}`);
      const name = value[tag];
      const variant = typeof name === "string" && Object.hasOwn(variants, name) ? variants[name] : undefined;
      if (!variant) return fault(at(path, tag), `unknown type ${String(name)}`);
      return variant.check(value, path);
    },
  };
}

// The lines the interface logs for a refused value.
export const faultLines = (faults: Fault[]) => faults.map((f) => `${f.path}: ${f.message}`);
