#include "python/json_text.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "core/owned_json.h"

namespace tyx::py {
namespace {

using Json = nlohmann::json;

// Where a scan of JSON text has come to: the line and column of the byte last counted, and
// whether the bytes read so far leave it inside a string.
class TextScan {
  public:
    void count(char c) {
        if (c == '\n') {
            ++line_;
            column_ = 0;
        } else {
            ++column_;
        }
    }
    // Counts `count` more bytes on the same line.
    void count_columns(size_t count) { column_ += count; }

    // Reads `c` through the quotes and escapes of strings; true when it lies outside every string
    // and is not a quote.
    bool outside_strings(char c) {
        if (in_string_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                in_string_ = false;
            }
            return false;
        }
        if (c == '"') {
            in_string_ = true;
            return false;
        }
        return true;
    }

    // "line {} column {}".
    std::string position() const {
        return "line " + std::to_string(line_) + " column " + std::to_string(column_);
    }

  private:
    uint64_t line_ = 1;
    uint64_t column_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
};

// The first array or object that opens deeper than `max_depth`, found before parsing so that the
// parser never builds a value too deep to convert.
std::optional<std::string> find_too_deep_nesting(std::string_view text, int max_depth) {
    TextScan scan;
    int depth = 0;
    for (char c : text) {
        scan.count(c);
        if (!scan.outside_strings(c)) continue;
        if (c == '[' || c == '{') {
            if (++depth > max_depth) return "recursion limit exceeded at " + scan.position();
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return std::nullopt;
}

// The parser's description without its "[json.exception....] " prefix.
std::string parse_error_description(const char* what) {
    std::string_view text(what);
    if (!text.empty() && text.front() == '[') {
        size_t end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

// The parser reports a number too large for a double without its position. It stopped at the
// first such number, so the position is that of the first number token outside strings whose
// text is the one reported: "line {} column {}" of its last character.
std::string locate_number_token(std::string_view text, std::string_view token) {
    auto is_number_char = [](char c) {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    TextScan scan;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        scan.count(c);
        // A line break is not read through the quotes: the text the parser read holds none
        // inside a string.
        if (c == '\n' || !scan.outside_strings(c) || !is_number_char(c)) continue;
        size_t end = i + 1;
        while (end < text.size() && is_number_char(text[end]))
            ++end;
        scan.count_columns(end - i - 1);
        if (text.substr(i, end - i) == token) return "at " + scan.position();
        i = end - 1;
    }
    return "at an unknown position";
}

// Builds a parsed value where its parts end up, inside a value the caller owns, so that a parse
// that runs out of memory leaves every part it made there; Json::parse would destroy a partial
// value of its own. The parser's events come in document order, and an array or object is
// added to only while it is the innermost one open, so the places of the open ones stay put.
class InPlaceBuilder {
  public:
    explicit InPlaceBuilder(Json& root) : root_(root) {}

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool number_integer(Json::number_integer_t value) { return place(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return place(value); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return place(value); }
    bool string(Json::string_t& value) { return place(std::move(value)); }
    bool binary(Json::binary_t& value) { return place(std::move(value)); }
    bool start_object(size_t) { return open(Json::object()); }
    bool key(Json::string_t& name) {
        member_ = &(*open_.back())[std::move(name)];
        // Of two equal keys the later value is kept.
        release_json(*member_);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    bool parse_error(size_t, const std::string&, const Json::exception& error) {
        error_ = error.what();
        number_overflow_ = dynamic_cast<const Json::out_of_range*>(&error) != nullptr;
        return false;
    }

    const std::string& error() const { return error_; }
    // The only range error of parsing, "number overflow parsing '{}'" with the number.
    bool number_overflow() const { return number_overflow_; }

  private:
    Json& next_place() {
        if (open_.empty()) return root_;
        Json& innermost = *open_.back();
        return innermost.is_array() ? innermost.get_ref<Json::array_t&>().emplace_back() : *member_;
    }
    template <class Value>
    bool place(Value&& value) {
        next_place() = std::forward<Value>(value);
        return true;
    }
    bool open(Json&& container) {
        Json& placed = next_place();
        placed = std::move(container);
        open_.push_back(&placed);
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Json*> open_;
    Json* member_ = nullptr;
    std::string error_;
    bool number_overflow_ = false;
};

// A byte-order mark is no JSON white space, but the parser skips one that begins its input; it is
// refused as the parser refuses any other character that begins no value, by its first byte.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr const char* kByteOrderMarkFailure =
    "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last "
    "read: '\xEF'";

}  // namespace

std::optional<std::string> parse_json_text(std::string_view text, int max_depth, Json& out) {
    if (text.starts_with(kByteOrderMark)) return kByteOrderMarkFailure;
    if (std::optional<std::string> too_deep = find_too_deep_nesting(text, max_depth)) {
        return too_deep;
    }
    InPlaceBuilder builder(out);
    if (Json::sax_parse(text, &builder)) return std::nullopt;
    std::string description = parse_error_description(builder.error().c_str());
    if (builder.number_overflow()) {
        size_t open = description.find('\'');
        std::string_view token;
        if (open != std::string::npos && description.size() > open + 1) {
            token = std::string_view(description).substr(open + 1);
            token.remove_suffix(1);
        }
        description += " " + locate_number_token(text, token);
    }
    return description;
}

}  // namespace tyx::py
