// The characters that XML 1.0 forbids in a document: one rule for every
// writer and reader of ours; each caller decides what becomes of them.
#pragma once

namespace kelvo {

// A C0 control character other than tab, line feed and carriage return.
constexpr bool xml_forbidden_control(char32_t c) {
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// Any character that XML 1.0 forbids: those controls, the surrogates, U+FFFE
// and U+FFFF.
constexpr bool xml_forbidden(char32_t c) {
    return xml_forbidden_control(c) || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF;
}

// The character reference of a tab, line feed or carriage return, which an
// attribute value must hold for a reader to get the character back (a raw one
// becomes a space in XML, a line feed in HTML); null for any other character.
constexpr const char *white_space_reference(char32_t c) {
    switch (c) {
        case '\t': return "&#9;";
        case '\n': return "&#10;";
        case '\r': return "&#13;";
        default: return nullptr;
    }
}

// Writes the UTF-8 bytes of the character `c` at `to`; returns their end.
inline char *write_utf8(char *to, char32_t c) {
    if (c < 0x80) {
        *to++ = static_cast<char>(c);
        return to;
    }
    if (c < 0x800) {
        *to++ = static_cast<char>(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
        *to++ = static_cast<char>(0xE0 | (c >> 12));
        *to++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    } else {
        *to++ = static_cast<char>(0xF0 | (c >> 18));
        *to++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *to++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    *to++ = static_cast<char>(0x80 | (c & 0x3F));
    return to;
}

}  // namespace kelvo
