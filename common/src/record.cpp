/*
 * Stores a Record as a vector of key/value entries in insertion order, searched linearly by key,
 * and prints records and values in a fixed Python-like text: None, True and False, quoted text,
 * float_text for doubles and the kept digits of NumberText. Record::get returns a reference to one
 * shared default Value for a missing key, so a lookup can be chained straight into a typed
 * fallback such as int_or.
 */
#include "vorn/record.h"

#include "vorn/floattext.h"

#include <cstdio>

namespace vorn {

namespace {
// A function-local static, built once, lets get return a reference even when the key is absent.
const Value& null_value() {
    static const Value v;
    return v;
}
}  // namespace

// Going through set means a key repeated in the list keeps its first place and its last value.
Record::Record(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) set(e.first, e.second);
}

// Replacing in place keeps the key's position, so an update never changes the printing order;
// returns *this so calls can be chained.
Record& Record::set(std::string_view key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
    } else {
        entries_.emplace_back(std::string(key), std::move(value));
    }
    return *this;
}

bool Record::contains(std::string_view key) const { return find(key) != nullptr; }

const Value* Record::find(std::string_view key) const {
    for (const auto& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

Value* Record::find(std::string_view key) {
    for (auto& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

const Value& Record::get(std::string_view key) const {
    const Value* v = find(key);
    return v ? *v : null_value();
}

// Only the first match is erased; set never adds a second entry for the same key.
bool Record::remove(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == key) {
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

// Entries are compared pairwise in order, so the same pairs in another order are unequal.
bool Record::operator==(const Record& other) const { return entries_ == other.entries_; }

std::string Record::repr() const {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : entries_) {
        if (!first) out += ", ";
        first = false;
        out += repr_text(k);
        out += ": ";
        out += v.repr();
    }
    out += '}';
    return out;
}

// A bool counts as 0 or 1; a double is not truncated and gives the fallback.
std::int64_t Value::int_or(std::int64_t fallback) const {
    if (is_int()) return as_int();
    if (is_bool()) return as_bool() ? 1 : 0;
    return fallback;
}

// NumberText is not a number here, so its kept digits give the fallback.
double Value::double_or(double fallback) const { return is_number() ? as_double() : fallback; }

std::string Value::text_or(std::string fallback) const { return is_text() ? as_text() : fallback; }

bool Value::bool_or(bool fallback) const { return is_bool() ? as_bool() : fallback; }

std::string Value::repr() const {
    struct Visitor {
        std::string operator()(std::monostate) const { return "None"; }
        std::string operator()(bool b) const { return b ? "True" : "False"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return float_text(d); }
        std::string operator()(const std::string& s) const { return repr_text(s); }
        std::string operator()(const List& l) const {
            std::string out = "[";
            for (size_t i = 0; i < l.size(); ++i) {
                if (i) out += ", ";
                out += l[i].repr();
            }
            return out + "]";
        }
        std::string operator()(const Record& r) const { return r.repr(); }
        // Kept digits print bare, so numbers beyond 64 bits show exactly as read.
        std::string operator()(const NumberText& n) const { return n.text; }
    };
    return std::visit(Visitor{}, v_);
}

std::string repr_text(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    // Single quotes unless the text holds single quotes and no double ones: "it's" prints in
    // double quotes, and text with both kinds uses single quotes and escapes each one.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    // Reading unsigned char keeps UTF-8 bytes of 0x80 and above out of the control-byte test, so
    // they pass through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c == static_cast<unsigned char>(quote)) {
                    out += '\\';
                    out += static_cast<char>(c);
                } else if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    // The four characters of '\x' plus two lowercase hex digits and the terminator
                    // fit the eight-byte buffer.
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += quote;
    return out;
}

}  // namespace vorn
