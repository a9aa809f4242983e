// A small JSON reader for test data (the devices' fact files): objects, arrays, strings without
// \u escapes beyond ASCII, numbers, true, false, null.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testjson {

// One parsed JSON node. Only the member that matches kind carries data and the others keep their
// defaults. Children are held by value, and object keys are kept sorted by std::map.
struct Value {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<Value> array;
    std::map<std::string, Value> object;

    bool Has(const std::string& key) const { return object.count(key) != 0; }
    // Lookup never inserts, because the tree is const. A missing key throws runtime_error naming
    // the key, so call Has first for optional keys.
    const Value& operator[](const std::string& key) const {
        auto it = object.find(key);
        if (it == object.end()) {
            throw std::runtime_error("missing key " + key);
        }
        return it->second;
    }
    // Truncates toward zero with no range check, so 2.9 gives 2 and -2.9 gives -2. A non-number
    // node gives 0 because number keeps its default.
    int Int() const { return static_cast<int>(number); }
};

class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    // Parses exactly one value, then allows only whitespace after it. For example, "1 2" reads 1
    // and then fails with "trailing characters at 2".
    Value Parse() {
        Value v = ParseValue();
        Skip();
        if (pos_ != text_.size()) {
            Fail("trailing characters");
        }
        return v;
    }

  private:
    // The message carries the byte offset pos_ so a bad fact file can be located.
    [[noreturn]] void Fail(const std::string& why) {
        throw std::runtime_error("json: " + why + " at " + std::to_string(pos_));
    }
    void Skip() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r' || text_[pos_] == '\t')) {
            ++pos_;
        }
    }
    // Skips whitespace before testing, so callers need not Skip first. On a mismatch pos_ stays
    // past the skipped whitespace.
    bool Eat(char c) {
        Skip();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    void Expect(char c) {
        if (!Eat(c)) {
            Fail(std::string("expected ") + c);
        }
    }
    // Matches a literal prefix at pos_ without skipping whitespace or checking what follows. The
    // next Eat, or Parse's trailing check, deals with the rest.
    bool Word(std::string_view w) {
        if (text_.substr(pos_, w.size()) == w) {
            pos_ += w.size();
            return true;
        }
        return false;
    }
    std::string ParseString() {
        Expect('"');
        std::string out;
        // Stops at the closing quote or at the end of the text. In the second case the Expect
        // below throws.
        while (pos_ < text_.size() && text_[pos_] != '"') {
            char c = text_[pos_++];
            if (c == '\\' && pos_ < text_.size()) {
                char e = text_[pos_++];
                switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u':
                    out += static_cast<char>(
                        std::strtol(std::string(text_.substr(pos_, 4)).c_str(), nullptr, 16));
                    pos_ += 4;
                    break;
                default:
                    out += e;
                    break;
                }
            } else {
                out += c;
            }
        }
        Expect('"');
        return out;
    }
    Value ParseValue() {
        Skip();
        Value v;
        if (pos_ >= text_.size()) {
            Fail("unexpected end");
        }
        char c = text_[pos_];
        if (c == '{') {
            v.kind = Value::Kind::Object;
            ++pos_;
            if (!Eat('}')) {
                // A trailing comma, as in "[1,]", sends ']' to ParseValue. It falls through to the
                // number branch and fails with "bad value".
                do {
                    Skip();
                    std::string key = ParseString();
                    Expect(':');
                    // When a key appears twice the later value overwrites the earlier one.
                    v.object[key] = ParseValue();
                } while (Eat(','));
                Expect('}');
            }
        } else if (c == '[') {
            v.kind = Value::Kind::Array;
            ++pos_;
            if (!Eat(']')) {
                do {
                    v.array.push_back(ParseValue());
                } while (Eat(','));
                Expect(']');
            }
        } else if (c == '"') {
            v.kind = Value::Kind::String;
            v.string = ParseString();
        } else if (Word("true")) {
            v.kind = Value::Kind::Bool;
            v.boolean = true;
        } else if (Word("false")) {
            v.kind = Value::Kind::Bool;
        } else if (Word("null")) {
        } else {
            // Copies up to 32 characters into a std::string because strtod needs a NUL terminator
            // and a string_view has none. "12,3" reads 12 and advances pos_ by 2.
            std::string number(text_.substr(pos_, 32));
            char* end = nullptr;
            v.kind = Value::Kind::Number;
            v.number = std::strtod(number.c_str(), &end);
            if (end == number.c_str()) {
                Fail("bad value");
            }
            pos_ += end - number.c_str();
        }
        return v;
    }

    // Only a view: the caller's text must outlive the Parser. Parsed Values own copies of their
    // strings, so they do not need the text.
    std::string_view text_;
    size_t pos_ = 0;
};

inline Value Parse(std::string_view text) {
    return Parser(text).Parse();
}

} // namespace testjson
