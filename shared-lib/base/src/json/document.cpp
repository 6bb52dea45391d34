/*
 * Parses JSON text into a flat vector of nodes and gives access to the texts and numbers in it.
 * Nodes lie in preorder: a container's first child follows it directly and siblings are chained
 * through `next`, where 0 ends the chain. Strings and keys are stored as offsets, into the copied
 * source when they hold no escape and into a shared decoded buffer otherwise. Document::parse runs
 * the Parser and turns a failure's byte index into a line and column, while with_sorted_keys
 * builds a second document with ordered, unique keys.
 */
#include "shared_lib/json/document.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace shared_lib::json {

namespace {

using detail::DocumentData;
using detail::Node;

// Messages and positions are the ones peers expect: an error "at" the
// reading point names the last byte consumed; a "peek" error names the byte
// looked at but not consumed.
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

// Holds just a byte index; the line and column are worked out from it in Document::parse, and only
// when parsing has failed.
struct Failure {
    const char* message;
    size_t index;  // bytes consumed when the error was found
};

// Returns -1 for anything but a hex digit; 'b' gives 1 + 10 = 11.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects a code point that is no surrogate, which parse_escape ensures. U+00E9 takes the second
// branch: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Length of the valid UTF-8 sequence starting at p (at most `avail` bytes),
// or 0 when it is not valid (overlong forms and surrogates included).
size_t utf8_sequence(const unsigned char* p, size_t avail) {
    unsigned char b0 = p[0];
    // The bound is tested before the byte is read, so a sequence cut off at the end of the text
    // counts as invalid.
    auto cont = [&](size_t k) { return k < avail && (p[k] & 0xC0) == 0x80; };
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        // After E0 a second byte below A0 would encode a value under 0x800, which belongs in two
        // bytes. After ED, one from A0 up would encode a surrogate.
        if (b0 == 0xE0 && p[1] < 0xA0) return 0;
        if (b0 == 0xED && p[1] >= 0xA0) return 0;
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        // The same for four bytes: F0 with less than 90 is overlong, and F4 with 90 or more lies
        // beyond U+10FFFF.
        if (b0 == 0xF0 && p[1] < 0x90) return 0;
        if (b0 == 0xF4 && p[1] >= 0x90) return 0;
        return 4;
    }
    return 0;
}

// Recursive descent in a single pass. i_ is the next unread byte, and each parsing step returns
// false once failure_ is set; callers must then stop at once, because the nodes built so far are
// incomplete.
class Parser {
public:
    // s_ points into doc.source, which must not change while the parser works.
    explicit Parser(DocumentData& doc)
        : doc_(doc), s_(reinterpret_cast<const unsigned char*>(doc.source.data())), n_(doc.source.size()) {}

    bool parse() {
        // Only a starting guess, 104 nodes for 800 bytes. The vector may still grow and move, so
        // nodes are remembered by index and looked up again after nested parsing.
        doc_.nodes.reserve(n_ / 8 + 4);
        int c = skip_whitespace();
        if (c < 0) return fail_peek(kEofValue);
        // The extra one is there because containers lower the depth before comparing it with zero;
        // this way exactly kMaxDepth nested containers are accepted.
        if (!parse_value(kMaxDepth + 1)) return false;
        if (skip_whitespace() >= 0) return fail_peek(kTrailingCharacters);
        return true;
    }

    Failure failure() const { return failure_; }

private:
    // Returns the next non-white byte without consuming it, or -1 at the end.
    int skip_whitespace() {
        while (i_ < n_) {
            unsigned char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\r') {
                ++i_;
            } else if (c == '\n') {
                ++i_;
                ++line_;
                // Columns are differences from this offset. Only whitespace can contain a line
                // feed, since strings refuse control characters, so this is the one place that
                // counts lines.
                line_start_ = i_;
            } else {
                return c;
            }
        }
        return -1;
    }

    // Counts columns from 1: with i_ four bytes past the line start, the unread byte is in column
    // 5 and last() gives 4.
    Position here() const { return {line_, static_cast<std::uint32_t>(i_ - line_start_ + 1)}; }
    // Last consumed byte (the byte before i_); strings and numbers never span lines.
    Position last() const { return {line_, static_cast<std::uint32_t>(i_ - line_start_)}; }

    // Returns false so that callers can report and leave in a single statement.
    bool fail_at(const char* message) {
        failure_ = {message, i_};
        return false;
    }
    bool fail_peek(const char* message) {
        // Counts the byte being looked at as well, but never goes past the end of the text. In "[1
        // 2]" the 2 is refused with i_ at 3, so the index is 4 and the error names column 4.
        failure_ = {message, std::min(n_, i_ + 1)};
        return false;
    }

    // Returns an index because a reference would dangle once the vector grows. The start is the
    // current position, so this must be called before the value's first byte is consumed.
    std::uint32_t new_node(Kind kind) {
        auto index = static_cast<std::uint32_t>(doc_.nodes.size());
        Node& node = doc_.nodes.emplace_back();
        node.kind = kind;
        node.start = here();
        return index;
    }

    // Must be called with i_ on an existing, non-white byte; the first byte is read without a
    // bounds check.
    bool parse_value(int depth) {
        unsigned char c = s_[i_];
        switch (c) {
            case 'n': return parse_literal(Kind::Null, "null", false);
            case 't': return parse_literal(Kind::Bool, "true", true);
            case 'f': return parse_literal(Kind::Bool, "false", false);
            case '"': {
                auto index = new_node(Kind::String);
                std::uint32_t offset, length;
                bool decoded;
                if (!parse_string(offset, length, decoded)) return false;
                Node& node = doc_.nodes[index];
                node.text_offset = offset;
                node.text_length = length;
                node.text_decoded = decoded;
                node.end = last();
                return true;
            }
            case '[': return parse_array(depth);
            case '{': return parse_object(depth);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
                return fail_peek(kExpectedValue);
        }
    }

    // The caller has already matched the first letter. "nul" at the end of the text is an
    // end-of-file error, while "nulx" fails on the x that was just consumed.
    bool parse_literal(Kind kind, const char* word, bool value) {
        auto index = new_node(kind);
        ++i_;
        for (const char* p = word + 1; *p; ++p) {
            if (i_ >= n_) return fail_at(kEofValue);
            if (s_[i_++] != static_cast<unsigned char>(*p)) return fail_at(kExpectedIdent);
        }
        Node& node = doc_.nodes[index];
        node.scalar.boolean = value;
        node.end = last();
        return true;
    }

    bool parse_number() {
        // The kind is provisional and changes to Signed or Float below if needed.
        auto index = new_node(Kind::Unsigned);
        size_t begin = i_;
        bool negative = s_[i_] == '-';
        if (negative) ++i_;
        if (i_ >= n_) return fail_at(kEofValue);
        unsigned char c = s_[i_++];
        std::uint64_t significand = 0;
        bool overflow = false;
        if (c == '0') {
            // A zero may not be followed by another digit, so "01" is refused while "0.1" and
            // "0e1" go on.
            if (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') return fail_peek(kInvalidNumber);
        } else if (c >= '1' && c <= '9') {
            significand = c - '0';
            while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') {
                unsigned digit = s_[i_++] - '0';
                // Tests before multiplying, so nothing wraps. With 1844674407370955161 read so
                // far, a 5 still fits and gives UINT64_MAX, while a 6 does not. After an overflow
                // the remaining digits are still consumed, but the significand is no longer used.
                if (significand > (UINT64_MAX - digit) / 10)
                    overflow = true;
                else
                    significand = significand * 10 + digit;
            }
        } else {
            return fail_at(kInvalidNumber);
        }
        // An integer too large for 64 bits is not an error; it is read as a float.
        bool is_float = overflow;
        if (i_ < n_ && s_[i_] == '.') {
            is_float = true;
            ++i_;
            size_t digits = 0;
            while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_, ++digits;
            // A point needs at least one digit after it: "1." at the end of the text is an
            // end-of-file error and "1.x" an invalid number.
            if (digits == 0) return i_ < n_ ? fail_peek(kInvalidNumber) : fail_peek(kEofValue);
        }
        if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            ++i_;
            if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= n_) return fail_at(kEofValue);
            if (s_[i_] < '0' || s_[i_] > '9') {
                // The wrong byte is consumed first so that fail_at names it.
                ++i_;
                return fail_at(kInvalidNumber);
            }
            while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        Node& node = doc_.nodes[index];
        node.text_offset = static_cast<std::uint32_t>(begin);
        node.text_length = static_cast<std::uint32_t>(i_ - begin);
        node.end = last();
        if (!is_float && !negative) {
            node.scalar.unsigned_value = significand;
            return true;
        }
        // A negative integer whose negation does not fit (and "-0") reads as a float.
        if (!is_float && significand != 0 && significand <= (std::uint64_t{1} << 63)) {
            node.kind = Kind::Signed;
            // Negated in unsigned arithmetic, where it cannot overflow: 5 becomes 2^64 - 5, which
            // converts to -5, and 2^63 becomes INT64_MIN.
            node.scalar.signed_value = static_cast<std::int64_t>(0 - significand);
            return true;
        }
        node.kind = Kind::Float;
        const char* text = reinterpret_cast<const char*>(s_ + begin);
        double value = 0;
        // The syntax was checked above, so a number out of range is the only failure left to
        // handle. from_chars also ignores the locale, so the decimal point is always a dot.
        auto res = std::from_chars(text, text + (i_ - begin), value);
        if (res.ec == std::errc::result_out_of_range) {
            if (!underflows(begin)) return fail_at(kNumberOutOfRange);
            // from_chars leaves the value untouched when it is out of range, so the zero is set
            // here, with the sign kept.
            value = negative ? -0.0 : 0.0;
        }
        node.scalar.float_value = value;
        return true;
    }

    // Whether an out-of-range number is too small rather than too large:
    // decimal magnitude = exponent + digits before the first significant one.
    bool underflows(size_t begin) const {
        // For 0.001e-400 the two zeros after the point give -2, and -2 - 400 is below zero: too
        // small. For 1e400 the sum is 1 + 400, so the number is too large.
        long magnitude = 0;
        bool seen_point = false, seen_significant = false;
        size_t k = begin;
        if (s_[k] == '-') ++k;
        for (; k < i_ && s_[k] != 'e' && s_[k] != 'E'; ++k) {
            if (s_[k] == '.') {
                seen_point = true;
            } else if (!seen_significant && s_[k] == '0') {
                if (seen_point) --magnitude;
            } else {
                seen_significant = true;
                if (!seen_point) ++magnitude;
            }
        }
        long exponent = 0;
        if (k < i_) {
            // Stepping past the exponent letter is fine without a check, as parse_number has
            // already required a digit after it.
            ++k;
            bool neg = s_[k] == '-';
            if (s_[k] == '+' || s_[k] == '-') ++k;
            // The cap keeps a very long exponent from overflowing the long, and its sign still
            // decides the result.
            for (; k < i_; ++k) exponent = std::min(exponent * 10 + (s_[k] - '0'), 1000000L);
            if (neg) exponent = -exponent;
        }
        return magnitude + exponent < 0;
    }

    // Reads a string starting at the opening quote; the contents stay in the
    // source when they hold no escape.
    bool parse_string(std::uint32_t& offset, std::uint32_t& length, bool& decoded) {
        // The first loop only scans. It either meets the closing quote and records a range of the
        // source, or stops at the first backslash without consuming it.
        ++i_;
        size_t begin = i_;
        while (true) {
            if (i_ >= n_) return fail_at(kEofString);
            unsigned char c = s_[i_];
            if (c == '"') {
                offset = static_cast<std::uint32_t>(begin);
                length = static_cast<std::uint32_t>(i_ - begin);
                decoded = false;
                ++i_;
                // Reported only here, so a control character or a cut-off string found after the
                // bad byte is the error that counts.
                return !bad_utf8_ || fail_at(kInvalidCodePoint);
            }
            if (c == '\\') break;
            if (!plain_byte(c)) return false;
        }
        // Escapes: decode from the start of the string.
        std::string& out = doc_.decoded;
        // All decoded strings share one buffer, so this string begins at its present end. Offsets
        // stay valid when the buffer is reallocated, which pointers would not.
        size_t out_begin = out.size();
        // Copies the part scanned before the first escape. For a\nb that is the a; the escape and
        // the b follow, so four source bytes become three decoded ones.
        out.append(reinterpret_cast<const char*>(s_ + begin), i_ - begin);
        while (true) {
            if (i_ >= n_) return fail_at(kEofString);
            unsigned char c = s_[i_];
            if (c == '"') {
                ++i_;
                break;
            }
            if (c == '\\') {
                ++i_;
                if (!parse_escape(out)) return false;
                continue;
            }
            // plain_byte moves i_ past a whole sequence, so the start is kept in order to copy all
            // of its bytes.
            size_t from = i_;
            if (!plain_byte(c)) return false;
            out.append(reinterpret_cast<const char*>(s_ + from), i_ - from);
        }
        offset = static_cast<std::uint32_t>(out_begin);
        length = static_cast<std::uint32_t>(out.size() - out_begin);
        decoded = true;
        return !bad_utf8_ || fail_at(kInvalidCodePoint);
    }

    // Consumes one unescaped character (a whole UTF-8 sequence).
    bool plain_byte(unsigned char c) {
        if (c < 0x20) {
            // Consumed first so that the error names the control character itself.
            ++i_;
            return fail_at(kControlCharacter);
        }
        if (c < 0x80) {
            ++i_;
            return true;
        }
        size_t len = utf8_sequence(s_ + i_, n_ - i_);
        if (len == 0) {
            // Reported once the whole string is read, after its closing quote.
            bad_utf8_ = true;
            // Moving on by one byte keeps the loop going, so the rest of the string is still
            // checked.
            len = 1;
        }
        i_ += len;
        return true;
    }

    // Starts just after the backslash and appends the decoded character to `out`.
    bool parse_escape(std::string& out) {
        if (i_ >= n_) return fail_at(kEofString);
        unsigned char c = s_[i_++];
        switch (c) {
            case '"': out.push_back('"'); return true;
            case '\\': out.push_back('\\'); return true;
            case '/': out.push_back('/'); return true;
            case 'b': out.push_back('\b'); return true;
            case 'f': out.push_back('\f'); return true;
            case 'n': out.push_back('\n'); return true;
            case 'r': out.push_back('\r'); return true;
            case 't': out.push_back('\t'); return true;
            case 'u': break;
            default: return fail_at(kInvalidEscape);
        }
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(kLoneSurrogate);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ >= n_) return fail_at(kEofString);
            if (s_[i_++] != '\\') return fail_at(kEndOfHexEscape);
            if (i_ >= n_) return fail_at(kEofString);
            if (s_[i_++] != 'u') return fail_at(kEndOfHexEscape);
            std::uint32_t low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_at(kLoneSurrogate);
            // Each half supplies ten bits. For D83D DE00 that is 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        return true;
    }

    // All four digits are consumed before a bad one is reported.
    bool hex4(std::uint32_t& value) {
        if (i_ + 4 > n_) {
            // With fewer than four bytes left, the error is placed at the end of the text,
            // whatever those bytes are.
            i_ = n_;
            return fail_at(kEofString);
        }
        value = 0;
        bool valid = true;
        for (int k = 0; k < 4; ++k) {
            int h = hex_value(s_[i_++]);
            valid = valid && h >= 0;
            value = value * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
        }
        return valid || fail_at(kInvalidEscape);
    }

    enum class Step { Item, Close, Failed };

    // Before each element or member: the separator rules of both containers.
    Step next_item(std::uint32_t count, char close, const char* eof, const char* expected_separator) {
        // Leaves i_ on the first byte of the item, or on the closing bracket, which
        // finish_container consumes.
        int c = skip_whitespace();
        // The comma operator first records the failure and then yields the step to return.
        if (c < 0) return fail_peek(eof), Step::Failed;
        if (c == close) return Step::Close;
        // No comma is expected before the first item. In "[,1]" the comma is passed on as the item
        // and refused there as a missing value.
        if (count > 0) {
            if (c != ',') return fail_peek(expected_separator), Step::Failed;
            ++i_;
            c = skip_whitespace();
            // After a comma the text must continue with an item, hence the message about a value
            // and not about the container.
            if (c < 0) return fail_peek(kEofValue), Step::Failed;
            if (c == close) return fail_peek(kTrailingComma), Step::Failed;
        }
        return Step::Item;
    }

    // Parses one element or member value and links it after `previous`.
    bool child(int depth, std::uint32_t& previous, std::uint32_t& count) {
        // The value's own node is the next one to be added, ahead of its descendants, so its index
        // is known before parsing.
        auto index = static_cast<std::uint32_t>(doc_.nodes.size());
        if (!parse_value(depth)) return false;
        // Zero can mean "no previous sibling" because index 0 is the root, which is never a child.
        if (previous) doc_.nodes[previous].next = index;
        previous = index;
        ++count;
        return true;
    }

    bool finish_container(std::uint32_t index, std::uint32_t count) {
        // Consumes the closing bracket, so that last() below gives its position as the container's
        // end.
        ++i_;
        Node& node = doc_.nodes[index];
        node.size = count;
        node.end = last();
        return true;
    }

    bool parse_array(int depth) {
        // Checked before the bracket is consumed or a node is made, so the error names the bracket
        // that nests too deeply.
        if (--depth == 0) return fail_peek(kRecursionLimit);
        auto index = new_node(Kind::Array);
        ++i_;
        std::uint32_t count = 0, previous = 0;
        while (true) {
            Step step = next_item(count, ']', kEofList, kExpectedListCommaOrEnd);
            if (step == Step::Failed) return false;
            if (step == Step::Close) return finish_container(index, count);
            if (!child(depth, previous, count)) return false;
        }
    }

    bool parse_object(int depth) {
        if (--depth == 0) return fail_peek(kRecursionLimit);
        auto index = new_node(Kind::Object);
        ++i_;
        std::uint32_t count = 0, previous = 0;
        while (true) {
            Step step = next_item(count, '}', kEofObject, kExpectedObjectCommaOrEnd);
            if (step == Step::Failed) return false;
            if (step == Step::Close) return finish_container(index, count);
            if (s_[i_] != '"') return fail_peek(kKeyMustBeString);
            std::uint32_t key_offset, key_length;
            bool key_decoded;
            if (!parse_string(key_offset, key_length, key_decoded)) return false;
            // Taken before whitespace is skipped, so it marks the closing quote.
            Position key_end = last();
            int c = skip_whitespace();
            if (c != ':') return c < 0 ? fail_peek(kEofObject) : fail_peek(kExpectedColon);
            ++i_;
            // Ensures that there is a byte for parse_value to read.
            if (skip_whitespace() < 0) return fail_peek(kEofValue);
            auto member_index = static_cast<std::uint32_t>(doc_.nodes.size());
            if (!child(depth, previous, count)) return false;
            // Looked up only now, since parsing the value may have moved the vector. Repeated keys
            // are not checked here; each occurrence becomes a member of its own.
            Node& member = doc_.nodes[member_index];
            member.key_offset = key_offset;
            member.key_length = key_length;
            member.key_decoded = key_decoded;
            member.key_end = key_end;
        }
    }

    DocumentData& doc_;
    const unsigned char* s_;
    size_t n_;
    size_t i_ = 0;
    std::uint32_t line_ = 1;
    size_t line_start_ = 0;
    Failure failure_{};
    // Never reset: once set, the string being read ends in a failure, and so does the parse.
    bool bad_utf8_ = false;
};

// Line and column of the byte before `index`, counted over the whole text.
Position position_of_index(std::string_view text, size_t index) {
    Position pos{1, 0};
    for (size_t k = 0; k < index && k < text.size(); ++k) {
        if (text[k] == '\n') {
            ++pos.line;
            pos.column = 0;
        } else {
            ++pos.column;
        }
    }
    return pos;
}

// Appends a copy of `from.nodes[index]` and its descendants to `to` in the
// same preorder layout (children right after their parent), objects sorted
// and without repeated keys. Returns the copy's index.
std::uint32_t copy_sorted(const DocumentData& from, std::uint32_t index, DocumentData& to) {
    const auto copy = static_cast<std::uint32_t>(to.nodes.size());
    to.nodes.push_back(from.nodes[index]);
    // The copied link is an index into the source document, so it is cleared; the parent sets a
    // new one once the next sibling has been copied.
    to.nodes[copy].next = 0;
    const Node& original = from.nodes[index];
    // Scalars and empty containers have no child nodes. Without this check, index + 1 would be
    // taken for a first child although it belongs to something else.
    if (original.size == 0) return copy;

    std::vector<std::uint32_t> children;
    children.reserve(original.size);
    // The first child directly follows its parent, and the others are reached through their links.
    for (std::uint32_t child = index + 1; child != 0; child = from.nodes[child].next) children.push_back(child);
    if (original.kind == Kind::Object) {
        // Keys are compared in decoded form, so an escaped and a plain spelling of the same key
        // count as equal.
        auto key = [&from](std::uint32_t i) {
            const Node& n = from.nodes[i];
            const std::string& base = n.key_decoded ? from.decoded : from.source;
            return std::string_view(base).substr(n.key_offset, n.key_length);
        };
        // Stable, so that of equal keys the last in the text ends each run.
        std::stable_sort(children.begin(), children.end(),
                         [&key](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
        std::vector<std::uint32_t> kept;
        kept.reserve(children.size());
        for (std::size_t k = 0; k < children.size(); ++k) {
            // Drops every entry that is followed by an equal key. Members b:1, a:2, b:3 sort to
            // a:2, b:1, b:3, and a:2, b:3 remain.
            if (k + 1 < children.size() && key(children[k]) == key(children[k + 1])) continue;
            kept.push_back(children[k]);
        }
        children = std::move(kept);
    }
    std::uint32_t previous = 0;
    for (std::uint32_t child : children) {
        const std::uint32_t child_copy = copy_sorted(from, child, to);
        // Set by index, because the recursive call may have moved the nodes of `to`.
        if (previous) to.nodes[previous].next = child_copy;
        previous = child_copy;
    }
    // Corrects the copied count, which still included the dropped members.
    to.nodes[copy].size = static_cast<std::uint32_t>(children.size());
    return copy;
}

}  // namespace

Document Document::with_sorted_keys(Value v) {
    auto data = std::make_unique<DocumentData>();
    // Strings and keys keep pointing at their offsets in these two buffers.
    data->source = v.data_->source;
    // Both buffers are copied whole, even when v is only a small part of its document.
    data->decoded = v.data_->decoded;
    // The new vector is empty, so the copy of v lands at index 0 and becomes the root.
    copy_sorted(*v.data_, v.index_, *data);
    return Document(std::move(data));
}

double Value::as_double() const {
    switch (kind()) {
        case Kind::Unsigned: return static_cast<double>(as_unsigned());
        case Kind::Signed: return static_cast<double>(as_signed());
        case Kind::Float: return node().scalar.float_value;
        // Gives 0 for anything that is not a number, so callers that must tell the two apart check
        // the kind first.
        default: return 0.0;
    }
}

// The view points into the document's buffers and is valid only as long as they live.
std::string_view Value::text() const {
    const auto& n = node();
    const std::string& base = n.text_decoded ? data_->decoded : data_->source;
    return std::string_view(base).substr(n.text_offset, n.text_length);
}

std::string_view Value::key() const {
    const auto& n = node();
    // A key has its own flag, since a key may contain escapes while its value does not, and the
    // other way round.
    const std::string& base = n.key_decoded ? data_->decoded : data_->source;
    return std::string_view(base).substr(n.key_offset, n.key_length);
}

std::expected<Document, ReadError> Document::parse(std::string_view text) {
    // Offsets and columns are 32-bit.
    if (text.size() >= UINT32_MAX) return std::unexpected(ReadError{"document too large", std::nullopt});
    auto data = std::make_unique<DocumentData>();
    // The text is copied because nodes refer to it by offset; the caller's buffer is not needed
    // after this call.
    data->source.assign(text);
    Parser parser(*data);
    if (!parser.parse()) {
        auto failure = parser.failure();
        // The position is counted from the start of the text, a second pass that only failed
        // parses pay for.
        return std::unexpected(ReadError{failure.message, position_of_index(text, failure.index)});
    }
    return Document(std::move(data));
}

}  // namespace shared_lib::json
