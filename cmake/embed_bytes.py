"""Writes a header whose constexpr std::string_view holds the bytes of a file.

    embed_bytes.py INPUT OUTPUT NAMESPACE NAME

Binary assets (pictures, network parameters) reach the program this way
without a file read at run time or a path that depends on where it runs.
Every byte is an escape, so nothing in the data can end the literal early.
An unchanged header is not rewritten, so nothing that includes it rebuilds.
"""

import pathlib
import sys


def main() -> int:
    source, output, namespace, name = sys.argv[1:5]
    data = pathlib.Path(source).read_bytes()
    lines = []
    for at in range(0, len(data), 48):
        chunk = data[at : at + 48]
        lines.append('    "' + "".join(f"\\x{b:02x}" for b in chunk) + '"\n')
    if not lines:
        lines.append('    ""\n')
    text = (
        f"// Generated from {pathlib.Path(source).name} by cmake/embed_bytes.py.\n"
        "#pragma once\n\n#include <string_view>\n\n"
        f"namespace {namespace} {{\n\n"
        f"inline constexpr std::string_view {name}{{\n" + "".join(lines) + f"    , {len(data)}}};\n\n"
        f"}}  // namespace {namespace}\n"
    )
    out = pathlib.Path(output)
    if out.exists() and out.read_text() == text:
        return 0
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
