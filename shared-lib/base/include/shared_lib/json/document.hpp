#pragma once

// A parsed JSON text that keeps what generic JSON values drop: member order,
// repeated members, each number's kind (unsigned, signed, float) and its text,
// and where every value stands in the text. Typed readers walk it
// (shared_lib/json/codec.hpp).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared_lib/json/read_error.hpp"

namespace shared_lib::json {

// Unsigned: an integer without sign, fraction or exponent that fits 64 bits.
// Signed: a negative integer that fits 64 bits. Float: everything else,
// including "-0", "7.0", "3e1" and integers too large for 64 bits.
enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

class Document;

namespace detail {

struct Node {
    Kind kind = Kind::Null;
    bool text_decoded = false;  // string text lives in the decoded buffer
    bool key_decoded = false;   // member key lives in the decoded buffer
    std::uint32_t next = 0;     // next sibling; 0 ends the list (the root is never a sibling)
    std::uint32_t size = 0;     // element or member count of a container
    Position start;             // first character
    Position end;               // last character
    Position key_end;           // closing quote of the member key
    std::uint32_t key_offset = 0, key_length = 0;
    std::uint32_t text_offset = 0, text_length = 0;  // string contents, or a number's text
    union {
        bool boolean;
        std::uint64_t unsigned_value;
        std::int64_t signed_value;
        double float_value;
    } scalar{};
};

struct DocumentData {
    std::string source;   // the text as given; undecoded strings point into it
    std::string decoded;  // strings that held escapes
    std::vector<Node> nodes;
};

}  // namespace detail

// A value inside a Document: a small handle, valid while its Document lives
// (moving the Document keeps it valid).
class Value {
public:
    Value() = default;

    Kind kind() const { return node().kind; }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_object() const { return kind() == Kind::Object; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_number() const {
        auto k = kind();
        return k == Kind::Unsigned || k == Kind::Signed || k == Kind::Float;
    }

    bool as_bool() const { return node().scalar.boolean; }
    std::uint64_t as_unsigned() const { return node().scalar.unsigned_value; }
    std::int64_t as_signed() const { return node().scalar.signed_value; }
    // Any number as a double (an integer becomes the nearest double).
    double as_double() const;
    // Decoded contents of a string.
    std::string_view as_string() const { return text(); }
    // The number exactly as written in the text.
    std::string_view number_text() const { return text(); }

    // Elements of an array or members of an object, in text order.
    std::uint32_t size() const { return node().size; }
    class Iterator;
    class Children;
    Children children() const;
    // For a member of an object: its decoded key and the place of the key's
    // closing quote.
    std::string_view key() const;
    Position key_end() const { return node().key_end; }

    Position start() const { return node().start; }
    Position end() const { return node().end; }

    // Identity within one document.
    std::uint32_t index() const { return index_; }
    bool operator==(const Value& other) const { return data_ == other.data_ && index_ == other.index_; }

private:
    friend class Document;
    Value(const detail::DocumentData* data, std::uint32_t index) : data_(data), index_(index) {}
    const detail::Node& node() const { return data_->nodes[index_]; }
    std::string_view text() const;

    const detail::DocumentData* data_ = nullptr;
    std::uint32_t index_ = 0;
};

class Value::Iterator {
public:
    Iterator(const detail::DocumentData* data, std::uint32_t index) : data_(data), index_(index) {}
    Value operator*() const { return Value(data_, index_); }
    Iterator& operator++() {
        index_ = data_->nodes[index_].next;
        return *this;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

private:
    const detail::DocumentData* data_;
    std::uint32_t index_;
};

class Value::Children {
public:
    Children(const detail::DocumentData* data, std::uint32_t first) : data_(data), first_(first) {}
    Iterator begin() const { return {data_, first_}; }
    Iterator end() const { return {data_, 0}; }

private:
    const detail::DocumentData* data_;
    std::uint32_t first_;
};

inline Value::Children Value::children() const { return {data_, node().size ? index_ + 1 : 0}; }

// Nesting deeper than this many arrays and objects is refused
// ("recursion limit exceeded").
inline constexpr int kMaxDepth = 127;

class Document {
public:
    // Parses one JSON value; only white space may follow it. Syntax errors
    // carry the position where reading stood. Texts of 4 GiB and more are
    // refused ("document too large").
    static std::expected<Document, ReadError> parse(std::string_view text);

    // A copy of `v` as generic JSON values hold it: every object keeps one
    // member per key, in ascending byte order of the keys, and a key repeated
    // in the text keeps its last value. Arrays keep their order. Positions
    // are those of the kept values in the original text.
    static Document with_sorted_keys(Value v);

    Value root() const { return Value(data_.get(), 0); }

private:
    explicit Document(std::unique_ptr<detail::DocumentData> data) : data_(std::move(data)) {}
    std::unique_ptr<detail::DocumentData> data_;
};

}  // namespace shared_lib::json
