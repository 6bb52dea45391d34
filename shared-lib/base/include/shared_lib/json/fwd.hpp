#pragma once

// Declarations for headers that give their types a JSON form without pulling
// in the readers and writers: declare `json_enum` / `json_record` /
// `json_union` (or a `Codec` specialisation) next to the type and define it
// in the .cpp file.

#include <type_traits>

#include "shared_lib/json/read_error.hpp"

namespace shared_lib::json {

template <typename T>
struct Codec;
template <typename E>
class EnumSpec;
template <typename T>
class RecordSpec;
template <typename V>
class UnionSpec;
class Value;
class ReadContext;
class Writer;

}  // namespace shared_lib::json
