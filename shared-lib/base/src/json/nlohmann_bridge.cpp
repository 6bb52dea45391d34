/*
 * Converts between parsed values and nlohmann::json by recursion, one call per nested value. One
 * direction builds a new tree, the other streams an existing tree into a Writer, so call depth
 * follows the nesting of the data.
 */
#include "shared_lib/json/nlohmann_bridge.hpp"

#include <nlohmann/json.hpp>

namespace shared_lib::json {

nlohmann::json to_generic(Value v) {
    switch (v.kind()) {
        case Kind::Null: return nullptr;
        case Kind::Bool: return v.as_bool();
        case Kind::Unsigned: return v.as_unsigned();
        case Kind::Signed: return v.as_signed();
        case Kind::Float: return v.as_double();
        case Kind::String: return std::string(v.as_string());
        case Kind::Array: {
            auto out = nlohmann::json::array();
            for (Value element : v.children()) out.push_back(to_generic(element));
            return out;
        }
        case Kind::Object: {
            auto out = nlohmann::json::object();
            // Assignment by key means a repeated key keeps its last value. The library's default
            // object type sorts keys, so the original member order is lost here.
            for (Value member : v.children()) out[std::string(member.key())] = to_generic(member);
            return out;
        }
    }
    return nullptr;
}

void write_generic(Writer& w, const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: w.null(); return;
        case nlohmann::json::value_t::boolean: w.boolean(v.get<bool>()); return;
        // Unsigned and signed numbers take separate paths so that 18446744073709551615, which does
        // not fit a signed 64-bit integer, keeps its value.
        case nlohmann::json::value_t::number_unsigned: w.unsigned_integer(v.get<std::uint64_t>()); return;
        case nlohmann::json::value_t::number_integer: w.signed_integer(v.get<std::int64_t>()); return;
        case nlohmann::json::value_t::number_float: w.f64(v.get<double>()); return;
        case nlohmann::json::value_t::string: w.string(v.get_ref<const std::string&>()); return;
        case nlohmann::json::value_t::array:
            w.begin_array();
            for (const auto& element : v) write_generic(w, element);
            w.end_array();
            return;
        case nlohmann::json::value_t::object:
            w.begin_object();
            for (const auto& [key, element] : v.items()) {
                w.key(key);
                write_generic(w, element);
            }
            w.end_object();
            return;
        // Binary content is dropped, but null still has to be written because an enclosing object
        // has already emitted the key.
        case nlohmann::json::value_t::binary: w.null(); return;
    }
}

}  // namespace shared_lib::json
