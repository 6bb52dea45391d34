#pragma once

// Reading the argument of an IPC command. The IPC layer hands a command its
// arguments as generic JSON values, so an argument is read from a value tree
// whose objects hold one member per key, in ascending byte order of the keys:
// a key repeated in the command's text keeps its last value instead of
// failing, and members are met (and their faults reported) in key order.
// The typed readers then follow Mode::IpcArgument (read_context.hpp).

#include <string_view>

#include "shared_lib/json/codec.hpp"

namespace shared_lib::json {

// `argument` is the argument's value in the parsed call (any document).
template <typename T>
ReadResult<T> read_ipc_argument(Value argument) {
    const Document tree = Document::with_sorted_keys(argument);
    return read<T>(tree.root(), ReadContext{Mode::IpcArgument});
}

// `text` is the argument's JSON text; syntax errors carry their position.
template <typename T>
ReadResult<T> read_ipc_argument(std::string_view text) {
    auto doc = Document::parse(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return read_ipc_argument<T>(doc->root());
}

}  // namespace shared_lib::json
