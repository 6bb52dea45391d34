#!/usr/bin/env python3
"""Refuses includes that go against the order of layers.txt.

Usage: check_layers.py [ROOT]   (ROOT defaults to the repository this script is in)

Every library folder ROOT/<dir> with an include/<lib>/ folder, and every
layer folder ROOT/<dir>/<layer> with one, is read: its headers and its src/
files. A folder holds one layer. Tests and benchmarks may include anything of the
library they test. A private header (under src/) serves its own module
only. Exit status 1 and one line per refused include, naming the
file, the line, the included header and both modules.

Two more rules keep a name and a folder telling the reader where code is: a
file's first namespace of its own follows its module's path (`app::studio_edit`
for app/studio_edit; a module line `PATH namespace NAME` in layers.txt names
the namespace a module keeps instead), and a module is a folder, never one
file inside another module's folder.
"""

from __future__ import annotations

import os
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
NAMESPACE = re.compile(r"^namespace\s+([A-Za-z_][\w:]*)\s*\{")
# What a block of forward declarations holds: a namespace that only names
# types of its own for the file to point to is not where the file's code is.
DECLARATION = re.compile(
    r"^\s*(|//.*|(class|struct|union|enum(\s+class)?)\s+\w+(\s*:\s*[\w:]+)?\s*;|template\s*<[^;{]*>|"
    r"namespace\s+\w+\s*\{|\}.*)\s*$"
)
SOURCE_SUFFIXES = {".hpp", ".h", ".cpp", ".cc", ".inl"}


@dataclass
class Layer:
    name: str
    uses: list[str]
    modules: list[str] = field(default_factory=list)
    namespaces: dict[str, str] = field(default_factory=dict)


class LayerError(Exception):
    pass


def read_layers(path: Path) -> list[Layer]:
    layers: list[Layer] = []
    for number, raw in enumerate(path.read_text().splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        words = line.split()
        if words[0] == "layer":
            if len(words) < 2 or (len(words) > 2 and words[2] != "uses"):
                raise LayerError(f"{path}:{number}: expected `layer NAME [uses LAYER ...]`")
            known = {layer.name for layer in layers}
            for used in words[3:]:
                if used not in known:
                    raise LayerError(f"{path}:{number}: layer {words[1]} uses {used}, which is not listed above it")
            layers.append(Layer(words[1], words[3:]))
        elif len(words) == 1 and layers:
            layers[-1].modules.append(words[0])
        elif len(words) == 3 and words[1] == "namespace" and layers:
            layers[-1].modules.append(words[0])
            layers[-1].namespaces[words[0]] = words[2].replace("::", "/")
        else:
            raise LayerError(f"{path}:{number}: expected a module path under a layer")
    return layers


class Order:
    def __init__(self, layers: list[Layer]):
        self.layer_of: dict[str, str] = {}
        self.rank: dict[str, int] = {}
        self.reach: dict[str, set[str]] = {}
        self.namespace: dict[str, str] = {}
        for layer in layers:
            reach = set()
            for used in layer.uses:
                reach |= {used} | self.reach[used]
            self.reach[layer.name] = reach
            for rank, module in enumerate(layer.modules):
                if module in self.layer_of:
                    raise LayerError(f"module {module} is listed twice")
                self.layer_of[module] = layer.name
                self.rank[module] = rank
                self.namespace[module] = layer.namespaces.get(module, module)
        # Longest first, so that the most specific module wins.
        self.modules = sorted(self.layer_of, key=len, reverse=True)

    def module_of(self, logical: str) -> str | None:
        for module in self.modules:
            if logical == module or logical.startswith(module + "/") or logical.startswith(module + "."):
                return module
        return None

    def allows(self, source: str, target: str) -> bool:
        if source == target:
            return True
        source_layer, target_layer = self.layer_of[source], self.layer_of[target]
        if source_layer == target_layer:
            return self.rank[target] < self.rank[source]
        return target_layer in self.reach[source_layer]


@dataclass
class Library:
    folder: Path  # e.g. ROOT/shared-lib
    name: str  # e.g. shared_lib

    @property
    def headers(self) -> Path:
        return self.folder / "include" / self.name

    @property
    def sources(self) -> Path:
        return self.folder / "src"

    def logical(self, path: Path) -> str | None:
        """The module-style path of one of this library's own files."""
        for base in (self.headers, self.sources):
            try:
                return f"{self.name}/{path.relative_to(base).as_posix()}"
            except ValueError:
                continue
        return None


def find_libraries(root: Path) -> list[Library]:
    """Each folder with an include/<lib>/ folder: a library's own folder, or
    one layer's folder inside a library of several layers."""
    libraries = []
    for top in sorted(p for p in root.iterdir() if p.is_dir() and not p.name.startswith(".")):
        folders = [top] if (top / "include").is_dir() else sorted(p for p in top.iterdir() if p.is_dir())
        for folder in folders:
            include = folder / "include"
            if not include.is_dir():
                continue
            for lib in sorted(p for p in include.iterdir() if p.is_dir()):
                libraries.append(Library(folder, lib.name))
    return libraries


def resolve(include: str, quoted: bool, including: Path, library: Library, libraries: list[Library],
            names: set[str]) -> tuple[str, bool] | None:
    """The logical path an include names and whether it is a private header
    (one under src/), or None when it is not ours."""
    first = include.split("/", 1)[0]
    if first in names:
        return include, False
    if not quoted:
        return None
    # A private header: beside the including file, or under the src/ of the
    # library's folder, or of another layer's folder of the same library.
    siblings = [other for other in libraries if other.name == library.name and other is not library]
    for owner, base in [(library, including.parent), (library, library.sources)] + [(o, o.sources) for o in siblings]:
        candidate = (base / include).resolve()
        if candidate.is_file():
            logical = owner.logical(candidate)
            return (logical, True) if logical else None
    return None


def first_namespace(lines: list[str]) -> tuple[int, str] | None:
    """The line number and path (`a/b`) of the first namespace a file opens
    that is more than forward declarations, or None."""
    number = 0
    while number < len(lines):
        match = NAMESPACE.match(lines[number])
        number += 1
        if not match:
            continue
        depth, end = 1, number
        while end < len(lines) and depth > 0:
            depth += lines[end].count("{") - lines[end].count("}")
            end += 1
        if all(DECLARATION.match(line) for line in lines[number:end]):
            continue
        return number, match.group(1).replace("::", "/")
    return None


def namespace_refusal(order: Order, module: str, lines: list[str], named_after_file: bool) -> str | None:
    """Why the file's first namespace of its own does not follow its module,
    or None. Namespaces of other libraries, and of modules below the file's
    that it reopens (to declare or specialise what they own), are passed over."""
    own = order.namespace[module]
    allowed = [own]
    if named_after_file and "/" in own:
        # The module is one file beside others: `app/app_state.hpp` is `app`.
        allowed.append(own.rsplit("/", 1)[0])
    for number, match in iter_namespaces(lines):
        if match == own or match.startswith(own + "/") or match in allowed:
            return None
        if match.split("/", 1)[0] != own.split("/", 1)[0]:
            continue
        other = order.module_of(match)
        if other is not None and other != module and order.allows(module, other):
            continue
        expected = " or ".join(f"`{name.replace('/', '::')}`" for name in allowed)
        return f"{number}: namespace {match.replace('/', '::')} does not follow module {module} (expected {expected})"
    return None


def iter_namespaces(lines: list[str]):
    offset = 0
    while True:
        found = first_namespace(lines[offset:])
        if found is None:
            return
        number, name = found
        yield offset + number, name
        # On past the line that opened it.
        offset += number


def single_file_modules(order: Order, libraries: list[Library]) -> list[str]:
    """Modules that are one file inside another module's folder."""
    refusals = []
    for module in order.layer_of:
        if "/" not in module:
            continue
        parent = module.rsplit("/", 1)[0]
        owner = order.module_of(parent)
        if owner is None:
            continue
        lib, _, rest = module.partition("/")
        homes = [base for library in libraries if library.name == lib for base in (library.headers, library.sources)]
        if any((base / rest).is_dir() for base in homes):
            continue
        # Only where the file shares its folder with the other module's files:
        # one layer's folder may hold a path another layer's folder continues.
        folders = [
            (library, (base / rest).parent)
            for library in libraries
            if library.name == lib
            for base in (library.headers, library.sources)
            if any(path.is_file() for path in (base / rest).parent.glob((base / rest).name + ".*"))
        ]
        if any(
            path.is_file() and order.module_of(library.logical(path) or "") == owner
            for library, folder in folders
            for path in folder.rglob("*")
        ):
            refusals.append(
                f"layers.txt: module {module} is one file inside the folder of module {owner}: give it a folder of its own"
            )
    return refusals


def check(root: Path) -> list[str]:
    order = Order(read_layers(root / "layers.txt"))
    libraries = find_libraries(root)
    names = {library.name for library in libraries}
    refusals = single_file_modules(order, libraries)
    named_after_file = {
        order.module_of(logical)
        for library in libraries
        for base in (library.headers, library.sources)
        if base.is_dir()
        for path in base.rglob("*")
        if path.suffix in SOURCE_SUFFIXES and (logical := library.logical(path)) is not None
        and order.module_of(logical) == logical.rsplit(".", 1)[0]
    }
    for library in libraries:
        layers_here: dict[str, str] = {}
        for base in (library.headers, library.sources):
            if not base.is_dir():
                continue
            for path in sorted(base.rglob("*")):
                if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                    continue
                logical = library.logical(path.resolve()) or library.logical(path)
                source = order.module_of(logical)
                shown = path.relative_to(root).as_posix()
                if source is None:
                    refusals.append(f"{shown}: belongs to no module of layers.txt")
                    continue
                layers_here.setdefault(order.layer_of[source], shown)
                lines = path.read_text(errors="replace").splitlines()
                refused = namespace_refusal(order, source, lines, source in named_after_file)
                if refused:
                    refusals.append(f"{shown}:{refused}")
                for number, line in enumerate(lines, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    resolved = resolve(match.group(2), match.group(1) == '"', path, library, libraries, names)
                    if resolved is None:
                        continue
                    included, private = resolved
                    target = order.module_of(included)
                    if target is None:
                        refusals.append(f"{shown}:{number}: includes {match.group(2)}, which belongs to no module")
                    elif private and target != source:
                        refusals.append(
                            f"{shown}:{number}: {source} may not include {match.group(2)}, a private header of {target}"
                        )
                    elif not order.allows(source, target):
                        refusals.append(
                            f"{shown}:{number}: {source} ({order.layer_of[source]}) may not include "
                            f"{match.group(2)} of {target} ({order.layer_of[target]})"
                        )
        # One folder per layer: the folder shows a reader where a layer ends.
        if len(layers_here) > 1:
            named = ", ".join(f"{layer} ({first})" for layer, first in sorted(layers_here.items()))
            refusals.append(f"{library.folder.relative_to(root).as_posix()}: holds several layers: {named}")
    return refusals


def main(argv: list[str]) -> int:
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    try:
        refusals = check(root.resolve())
    except LayerError as error:
        print(f"layers: {error}", file=sys.stderr)
        return 2
    for refusal in refusals:
        print(refusal, file=sys.stderr)
    if refusals:
        print(f"layers: {len(refusals)} include(s) against the order of layers.txt", file=sys.stderr)
        return 1
    print("layers: every include follows layers.txt")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
