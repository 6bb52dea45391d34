// Refuses import loops between the interface's own files: a file's imports
// run one way, so each module is evaluated after everything it uses. Only
// imports that stay at run time count (`import type` is erased).
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";

const root = resolve(process.argv[2] ?? "src");

function sources(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

function target(from, specifier) {
  if (!specifier.startsWith(".")) return null;
  const base = resolve(dirname(from), specifier);
  const candidates = [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")];
  return candidates.find((path) => existsSync(path) && statSync(path).isFile()) ?? null;
}

const imports = new Map();
for (const file of sources(root)) {
  const text = readFileSync(file, "utf8");
  const uses = new Set();
  for (const [, typeOnly, specifier] of text.matchAll(
    /^\s*(?:import|export)\s+(type\s+)?[^;]*?from\s+["']([^"']+)["']/gms,
  )) {
    const used = typeOnly ? null : target(file, specifier);
    if (used) uses.add(used);
  }
  imports.set(file, [...uses]);
}

// Strongly connected components (Tarjan): every one of more than one file is a loop.
const order = new Map();
const lowest = new Map();
const stack = [];
const onStack = new Set();
const loops = [];
let next = 0;
function visit(file) {
  order.set(file, next);
  lowest.set(file, next++);
  stack.push(file);
  onStack.add(file);
  for (const used of imports.get(file) ?? []) {
    if (!order.has(used)) {
      visit(used);
      lowest.set(file, Math.min(lowest.get(file), lowest.get(used)));
    } else if (onStack.has(used)) lowest.set(file, Math.min(lowest.get(file), order.get(used)));
  }
  if (lowest.get(file) !== order.get(file)) return;
  const component = [];
  let member;
  do {
    member = stack.pop();
    onStack.delete(member);
    component.push(relative(root, member));
  } while (member !== file);
  if (component.length > 1) loops.push(component.sort());
}
for (const file of imports.keys()) if (!order.has(file)) visit(file);

for (const loop of loops) console.error(`These files import each other in a loop: ${loop.join(", ")}`);
process.exit(loops.length === 0 ? 0 : 1);
