/*
 * Reads and writes structs through a table of field entries, reaching the struct by an untyped
 * pointer. The layout prepares error texts and quoted keys once, for reuse on each call. Reading
 * matches object members by key and array elements by position, then runs the layout's after_read
 * step if everything succeeded. A failed read can leave the target partly filled, since fields are
 * stored as they are met.
 */
#include "shared_lib/json/record.hpp"

#include <algorithm>

namespace shared_lib::json {

// Members are initialized in declaration order, so the class must declare name_ before expecting_,
// fields_ before read_count_, and both expecting_ and read_count_ before length_text_.
RecordLayout::RecordLayout(std::string_view name, std::vector<FieldEntry> fields, std::function<void(void*)> after_read)
    : name_(name),
      fields_(std::move(fields)),
      after_read_(std::move(after_read)),
      read_count_(static_cast<std::size_t>(
          std::count_if(fields_.begin(), fields_.end(), [](const FieldEntry& f) { return f.read != nullptr; }))),
      expecting_("struct " + name_),
      length_text_(with_elements(expecting_, read_count_)) {
    // The reader marks seen fields in one 64-bit word.
    assert(fields_.size() <= 64);
    // Kept parallel to fields_, since the writer looks up the prepared key by field index.
    quoted_keys_.reserve(fields_.size());
    for (const auto& f : fields_) quoted_keys_.push_back(quoted_key_text(f.key));
}

namespace {

// A skip of 0 stands for no skipping, which holds only while no member has index 0.
ReadStatus read_object_form(const ReadContext& ctx, Value object, std::uint32_t skip, const RecordLayout& layout,
                            void* out) {
    const auto& fields = layout.fields();
    std::uint64_t seen = 0;
    for (Value member : object.children()) {
        if (member.index() == skip) continue;
        std::string_view key = member.key();
        std::size_t i = 0;
        while (i < fields.size() && (fields[i].key != key || !fields[i].read)) ++i;
        if (i == fields.size()) continue;
        // Tested before the field is read, so a repeated key fails without overwriting the first
        // value.
        if (seen & (std::uint64_t{1} << i))
            return std::unexpected(ctx.duplicate_field(fields[i].key, member.key_end()));
        seen |= std::uint64_t{1} << i;
        if (auto ok = fields[i].read(ctx, member, out); !ok) return ok;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].presence == Presence::Required && !(seen & (std::uint64_t{1} << i)))
            return std::unexpected(ctx.missing_field(fields[i].key, object.end()));
    }
    return {};
}

ReadStatus read_array_form(const ReadContext& ctx, Value array, std::uint32_t skip, const RecordLayout& layout,
                           std::string_view length_text, void* out) {
    const auto& fields = layout.fields();
    auto it = array.children().begin();
    auto end = array.children().end();
    // Unlike the object form, only the first element can be skipped.
    if (skip && it != end && (*it).index() == skip) ++it;
    std::size_t position = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!fields[i].read) continue;
        if (it == end) {
            // The target keeps the value it already had, yet the position still advances. An empty
            // array read into a defaulted field followed by a required one reports length 1.
            if (fields[i].presence == Presence::Defaulted) {
                ++position;
                continue;
            }
            return std::unexpected(ctx.invalid_length(position, length_text, array.end()));
        }
        ++position;
        if (auto ok = fields[i].read(ctx, *it, out); !ok) return ok;
        ++it;
    }
    if (it != end) {
        // The skipped element is not counted: four elements with one skipped give a total of 3.
        std::size_t total = array.size() - (skip ? 1 : 0);
        return std::unexpected(ctx.surplus_elements(total, layout.read_count(), *it, array.end()));
    }
    return {};
}

}  // namespace

ReadStatus read_record_content(const ReadContext& ctx, Value container, std::uint32_t skip, const RecordLayout& layout,
                               std::string_view length_text, void* out) {
    auto status = container.is_array() ? read_array_form(ctx, container, skip, layout, length_text, out)
                                       : read_object_form(ctx, container, skip, layout, out);
    if (status) layout.after_read(out);
    return status;
}

ReadStatus read_record(const ReadContext& ctx, Value v, const RecordLayout& layout, void* out) {
    if (!v.is_object() && !v.is_array()) return std::unexpected(ctx.invalid_type(v, layout.expecting()));
    return read_record_content(ctx, v, 0, layout, layout.length_text(), out);
}

// Writes members without the enclosing braces, which are left to the caller.
void write_record_members(Writer& w, const RecordLayout& layout, const void* in) {
    const auto& fields = layout.fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& f = fields[i];
        // A field with no present function is written unconditionally; an absent one becomes null
        // or is omitted, depending on null_when_absent.
        if (f.present && !f.present(in)) {
            if (f.null_when_absent) {
                w.quoted_key(f.key, layout.quoted_key(i));
                w.null();
            }
            continue;
        }
        w.quoted_key(f.key, layout.quoted_key(i));
        f.write(w, in);
    }
}

}  // namespace shared_lib::json
