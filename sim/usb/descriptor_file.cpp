// Descriptor files: format detection, hex parsing and the checks of the outer frame.
#include "sim/usb/descriptor_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace sim::usb {

namespace {

// Builds a failed result that carries only the reason. ok stays false and descriptors stay empty,
// and every early return in this file relies on that.
DescriptorFileResult Error(std::string why) {
    DescriptorFileResult r;
    r.error = std::move(why);
    return r;
}

// Gives the value of one hex digit in either case, or -1 for any other character. ParseHexText
// treats -1 as a bad byte.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Covers the six ASCII whitespace characters. A token ends at any of them or at '#'.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Printable form of a bad token for the message; binary junk is shown as hex escapes.
std::string Quote(std::string_view token) {
    std::string out = "'";
    // Only the first 16 characters are shown, and "..." is appended when the token is longer, so
    // one huge token cannot flood the message.
    for (char c : token.substr(0, 16)) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) {
            out += c;
        } else {
            static const char* digits = "0123456789abcdef";
            out += "\\x";
            // Writes the high nibble, then the low one: byte 0x07 prints as \x07 and byte 0xC3 as
            // \xc3.
            out += digits[u >> 4];
            out += digits[u & 15];
        }
    }
    if (token.size() > 16) {
        out += "...";
    }
    return out + "'";
}

// Scans the text token by token and appends one byte per token to out. Lines are counted only to
// name where a bad token sits. A token is a run of characters that are neither whitespace nor '#'.
// Each must be one or two hex digits, with an optional 0x prefix. The scan stops at the first bad
// token, and out then keeps the bytes decoded before it.
bool ParseHexText(std::string_view text, Bytes* out, std::string* error) {
    size_t line = 1;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\n') {
            ++line;
            ++i;
            continue;
        }
        if (IsSpace(c)) {
            ++i;
            continue;
        }
        // A comment runs to the end of its line. The newline itself is left to the branch above,
        // so the line count still advances.
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') {
                ++i;
            }
            continue;
        }
        size_t start = i;
        while (i < text.size() && !IsSpace(text[i]) && text[i] != '#') {
            ++i;
        }
        std::string_view token = text.substr(start, i - start);
        std::string_view digits = token;
        // The prefix is stripped only when something follows it. So "0x" alone keeps both
        // characters and fails on 'x', while "0x5" yields 0x05.
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            digits.remove_prefix(2);
        }
        // A single digit is the low nibble under a zero high nibble: "a" gives 0x0A and "1f" gives
        // 0x1F. Three or more digits, or nothing left after the prefix, set lo to -1 and fail the
        // token.
        int hi = digits.size() == 2 ? HexValue(digits[0]) : 0;
        int lo = digits.empty() || digits.size() > 2 ? -1 : HexValue(digits.back());
        if (hi < 0 || lo < 0) {
            *error = "line " + std::to_string(line) + ": " + Quote(token) + " is not a hex byte";
            return false;
        }
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

} // namespace

// Picks the format from the first two bytes, decodes if needed, then checks only the outer frame:
// a device descriptor first, then a configuration descriptor whose wTotalLength equals exactly the
// bytes that follow. Example: 18 + 32 bytes pass only when bytes 20 and 21 read 0x20 0x00.
DescriptorFileResult ParseDescriptorImage(std::span<const uint8_t> contents) {
    Bytes bytes;
    // For hex text to be taken as raw, its first byte would have to be the non-printing 0x12.
    // Readable hex text therefore always goes to the parser.
    if (contents.size() >= 2 && contents[0] == sizeof(USB_DEVICE_DESCRIPTOR) &&
        contents[1] == USB_DEVICE_DESCRIPTOR_TYPE) {
        bytes.assign(contents.begin(), contents.end());
    } else {
        std::string error;
        std::string_view text(reinterpret_cast<const char*>(contents.data()), contents.size());
        if (!ParseHexText(text, &bytes, &error)) {
            return Error(error);
        }
    }

    // The checks run from the most basic to the most specific, so each message names the first
    // thing missing: no bytes, too few bytes, wrong device header, no room for a configuration,
    // wrong configuration header, and finally a length mismatch.
    if (bytes.empty()) {
        return Error("no descriptor bytes");
    }
    if (bytes.size() < sizeof(USB_DEVICE_DESCRIPTOR)) {
        return Error("only " + std::to_string(bytes.size()) +
                     " bytes: the device descriptor alone needs 18");
    }
    // Raw input already passed this test at detection. Decoded hex text can start with anything.
    if (bytes[0] != sizeof(USB_DEVICE_DESCRIPTOR) || bytes[1] != USB_DEVICE_DESCRIPTOR_TYPE) {
        return Error("does not start with a device descriptor (bLength " +
                     std::to_string(bytes[0]) + ", bDescriptorType " + std::to_string(bytes[1]) +
                     "; expected 18 and 1)");
    }
    size_t rest = bytes.size() - sizeof(USB_DEVICE_DESCRIPTOR);
    const uint8_t* config = bytes.data() + sizeof(USB_DEVICE_DESCRIPTOR);
    if (rest < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return Error("only " + std::to_string(rest) +
                     " bytes after the device descriptor: a configuration descriptor needs 9");
    }
    // bLength may exceed 9 here. Only its lower bound is checked; the inside of the configuration
    // is left to the consumer.
    if (config[0] < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        config[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        return Error("no configuration descriptor after the device descriptor (bLength " +
                     std::to_string(config[0]) + ", bDescriptorType " + std::to_string(config[1]) +
                     "; expected at least 9 and 2)");
    }
    // wTotalLength is little-endian. Bytes 0x19 0x00 give 25, and they require exactly 25 bytes
    // after the device descriptor, counting the configuration header itself.
    size_t total = config[2] | config[3] << 8;
    if (total != rest) {
        return Error("configuration wTotalLength is " + std::to_string(total) + " but " +
                     std::to_string(rest) + " bytes follow the device descriptor");
    }

    DescriptorFileResult r;
    r.ok = true;
    // The device part is exactly the first 18 bytes. The configuration part is all the rest, which
    // the check above has made equal to wTotalLength.
    r.descriptors.device.assign(bytes.begin(), bytes.begin() + sizeof(USB_DEVICE_DESCRIPTOR));
    r.descriptors.configuration.assign(bytes.begin() + sizeof(USB_DEVICE_DESCRIPTOR), bytes.end());
    return r;
}

DescriptorFileResult LoadDescriptorFile(const std::string& path) {
    std::error_code ec;
    // A directory gets its own message. The error_code overload keeps a failing check from
    // throwing; the code simply falls through to the open, which reports its own error.
    if (std::filesystem::is_directory(path, ec)) {
        return Error("cannot read '" + path + "': it is a directory");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return Error("cannot read '" + path + "': " + std::strerror(errno));
    }
    // Reads the whole file in binary mode so that raw images keep every byte. The extra
    // parentheses make this a variable definition rather than a function declaration.
    Bytes contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return Error("cannot read '" + path + "': read error");
    }
    DescriptorFileResult r = ParseDescriptorImage(contents);
    if (!r.ok) {
        // Only failures get the path prefixed, so the message names the file.
        r.error = path + ": " + r.error;
    }
    return r;
}

} // namespace sim::usb
