// A small JSON writer for the tool's machine-readable output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vlorsim {

// Scalars are stored already rendered in raw_. Objects and arrays keep their children in members_
// in insertion order, so the output order follows the call order, and Text renders the whole tree
// in one pass.
class Json {
public:
    static Json Object() { return Json(Kind::Object); }
    static Json Array() { return Json(Kind::Array); }
    static Json Number(int64_t v) { Json j(Kind::Raw); j.raw_ = std::to_string(v); return j; }
    static Json Bool(bool v) { Json j(Kind::Raw); j.raw_ = v ? "true" : "false"; return j; }
    static Json Null() { Json j(Kind::Raw); j.raw_ = "null"; return j; }
    static Json String(const std::string& v) {
        Json j(Kind::Raw);
        j.raw_ = Quote(v);
        return j;
    }

    // Appends rather than replaces, so setting a key twice emits it twice. Returns *this so calls
    // chain.
    Json& Set(const std::string& key, Json value) {
        members_.emplace_back(key, std::move(value));
        return *this;
    }
    // Array elements share members_ with an empty key, which Text ignores for arrays.
    Json& Push(Json value) {
        members_.emplace_back(std::string(), std::move(value));
        return *this;
    }
    std::string Text() const {
        if (kind_ == Kind::Raw)
            return raw_;
        // Uses ", " and ": " as separators, giving for example {"id": 5, "sources": [2, 3]}.
        std::string out(1, kind_ == Kind::Object ? '{' : '[');
        for (size_t i = 0; i < members_.size(); ++i) {
            if (i)
                out += ", ";
            if (kind_ == Kind::Object)
                out += Quote(members_[i].first) + ": ";
            out += members_[i].second.Text();
        }
        out += kind_ == Kind::Object ? '}' : ']';
        return out;
    }

private:
    enum class Kind { Object, Array, Raw };
    explicit Json(Kind kind) : kind_(kind) {}
    static std::string Quote(const std::string& s) {
        std::string out = "\"";
        for (unsigned char c : s) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20) {
                char escaped[8];
                snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
        return out + "\"";
    }

    Kind kind_;
    std::string raw_;
    std::vector<std::pair<std::string, Json>> members_;
};

} // namespace vlorsim
