// The one ordered record type: string keys in insertion order, values null,
// bool, int64, double, text, list or record. Summaries, results and progress
// records are all of this type.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorn {

class Value;
using List = std::vector<Value>;

// A JSON number kept as its own text because no int64 or double holds it:
// an integer beyond 64 bits, or a number beyond the double range.
struct NumberText {
    std::string text;
    bool operator==(const NumberText& other) const { return text == other.text; }
};

class Record {
public:
    using Entry = std::pair<std::string, Value>;

    Record() = default;
    Record(std::initializer_list<Entry> entries);

    // Sets a key; an existing key keeps its position.
    Record& set(std::string_view key, Value value);
    bool contains(std::string_view key) const;
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // The value of a key, or a null value when absent.
    const Value& get(std::string_view key) const;
    bool remove(std::string_view key);

    // Defined below Value: clang needs the complete type to instantiate them.
    size_t size() const;
    bool empty() const;
    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry>::const_iterator begin() const;
    std::vector<Entry>::const_iterator end() const;

    bool operator==(const Record& other) const;

    // The fixed text form: {'key': 'text', 'n': 1, 'x': 1.5, 'ok': True, 'none': None}
    std::string repr() const;

private:
    std::vector<Entry> entries_;
};

class Value {
public:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Record, NumberText>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned long long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(List l) : v_(std::move(l)) {}
    Value(Record r) : v_(std::move(r)) {}
    Value(NumberText n) : v_(std::move(n)) {}

    bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
    bool is_bool() const { return std::holds_alternative<bool>(v_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_double() const { return std::holds_alternative<double>(v_); }
    bool is_number() const { return is_int() || is_double(); }
    bool is_text() const { return std::holds_alternative<std::string>(v_); }
    bool is_list() const { return std::holds_alternative<List>(v_); }
    bool is_record() const { return std::holds_alternative<Record>(v_); }
    // Not counted by is_number(): as_double() cannot serve it.
    bool is_number_text() const { return std::holds_alternative<NumberText>(v_); }

    bool as_bool() const { return std::get<bool>(v_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
    // Integers widen to double.
    double as_double() const { return is_int() ? static_cast<double>(as_int()) : std::get<double>(v_); }
    const std::string& as_text() const { return std::get<std::string>(v_); }
    const List& as_list() const { return std::get<List>(v_); }
    List& as_list() { return std::get<List>(v_); }
    const Record& as_record() const { return std::get<Record>(v_); }
    Record& as_record() { return std::get<Record>(v_); }
    const std::string& as_number_text() const { return std::get<NumberText>(v_).text; }

    // Lenient readers with a fallback for absent or differently typed values.
    std::int64_t int_or(std::int64_t fallback) const;
    double double_or(double fallback) const;
    std::string text_or(std::string fallback) const;
    bool bool_or(bool fallback) const;

    const Storage& storage() const { return v_; }
    bool operator==(const Value& other) const { return v_ == other.v_; }

    // The fixed text form of the value ('text', 1, 1.5, True, None, [..], {..});
    // a number kept as text appears as its digits.
    std::string repr() const;

private:
    Storage v_;
};

inline size_t Record::size() const { return entries_.size(); }
inline bool Record::empty() const { return entries_.empty(); }
inline std::vector<Record::Entry>::const_iterator Record::begin() const { return entries_.begin(); }
inline std::vector<Record::Entry>::const_iterator Record::end() const { return entries_.end(); }

// Quoted text form of a string as the record printer writes it.
std::string repr_text(std::string_view s);

}  // namespace vorn
