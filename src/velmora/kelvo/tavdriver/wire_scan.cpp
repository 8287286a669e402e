// The scan that tells which calls the standard decoder must not read: the
// call is read in the encoding that the XML parser will read it in, found
// as the parser finds it, and refused when it holds what the parser or the
// decoder would take far longer over than a flat call of its size.
#include "wire.h"

#include <set>
#include <string>
#include <string_view>

namespace tavdriver {

namespace {

using std::string_view;

// --- The encoding that the XML parser reads ---------------------------------

// How the XML parser (expat) starts reading a call: as UTF-16 when it opens
// with a byte order mark, or with the zero byte of an ASCII character in
// UTF-16 (a UTF-32 call opens the same way; the parser then stops at its
// first zero character); otherwise in single bytes: UTF-8, or the encoding
// that the declaration names, in which a zero byte is a character that XML
// forbids.
enum class Width { single_byte, utf16_be, utf16_le };

bool has_byte_order_mark(string_view call) {
    string_view mark = call.substr(0, 2);
    return mark == "\xFE\xFF" || mark == "\xFF\xFE";
}

Width starting_width(string_view call) {
    if (has_byte_order_mark(call)) return call[0] == '\xFE' ? Width::utf16_be : Width::utf16_le;
    if (!call.empty() && call[0] == '\0') return Width::utf16_be;
    if (call.size() > 1 && call[1] == '\0') return Width::utf16_le;
    return Width::single_byte;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool same_ascii_text(string_view text, string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if ((text[i] >= 'A' && text[i] <= 'Z' ? text[i] + ('a' - 'A') : text[i]) != lower[i])
            return false;
    return true;
}

// The XML declaration that opens `text`: its length, and the encoding that
// it names (empty when it names none); length 0 when there is none. The
// parser accepts only ASCII in a declaration; any it refuses ends the call
// there, so a lenient reading of a wrong one changes nothing.
struct Declaration {
    size_t length = 0;
    string_view encoding;
};

Declaration read_declaration(string_view text) {
    if (text.substr(0, 5) != "<?xml" || text.size() < 6 || !is_space(text[5])) return {};
    size_t end = text.find("?>");
    if (end == string_view::npos) return {};
    for (unsigned char c : text.substr(0, end))
        if (c >= 0x80) return {};
    Declaration declaration{end + 2, {}};
    // Its pseudo-attributes: name = 'value' or "value", with spaces between.
    string_view rest = text.substr(5, end - 5);
    auto skip_space = [&] {
        while (!rest.empty() && is_space(rest[0])) rest.remove_prefix(1);
    };
    for (skip_space(); !rest.empty(); skip_space()) {
        size_t name_end = 0;
        while (name_end < rest.size() && rest[name_end] != '=' && !is_space(rest[name_end]))
            ++name_end;
        string_view name = rest.substr(0, name_end);
        rest.remove_prefix(name_end);
        skip_space();
        if (rest.empty() || rest[0] != '=') break;
        rest.remove_prefix(1);
        skip_space();
        if (rest.empty() || (rest[0] != '"' && rest[0] != '\'')) break;
        size_t value_end = rest.find(rest[0], 1);
        if (value_end == string_view::npos) break;
        if (name == "encoding") declaration.encoding = rest.substr(1, value_end - 1);
        rest.remove_prefix(value_end + 1);
    }
    return declaration;
}

// Whether a UTF-16 call's declared encoding moves the parser to single
// bytes: one that the parser does not know itself, which Python's codec of
// that name gives it (or it stops at the declaration). A name that it knows
// either is the call's own or stops it there.
bool moves_to_single_bytes(string_view encoding) {
    if (encoding.empty()) return false;
    for (string_view known : {"utf-8", "utf-16", "utf-16be", "utf-16le", "iso-8859-1", "us-ascii"})
        if (same_ascii_text(encoding, known)) return false;
    return true;
}

// --- The markup scan ----------------------------------------------------------

// Whether the standard decoder joins the text that it has gathered since
// the last opening tag when it meets this closing tag: the tags of its
// dispatch table, looked up as it looks them up (whole, or past a prefix).
bool gathers_text(string_view tag) {
    static const std::set<std::string, std::less<>> tags = [] {
        std::set<std::string, std::less<>> names;
        nb::object dispatch = kelvo::import_attr("xmlrpc.client", "Unmarshaller").attr("dispatch");
        for (nb::handle name : nb::borrow<nb::dict>(dispatch).keys())
            names.insert(nb::cast<std::string>(name));
        return names;
    }();
    if (tags.count(tag)) return true;
    size_t colon = tag.rfind(':');
    return colon != string_view::npos && tags.count(tag.substr(colon + 1));
}

// What keeps a markup text from the standard decoder, found without reading
// it: elements nested so deep, or closing tags after so much text, that the
// decoder's work grows past what a flat call of that size costs (at each
// closing tag it joins all the text gathered since the last opening tag:
// its cost grows with the text times the closing tags that follow it); a
// tag, comment, processing instruction or declaration so long that the
// parser reads it again at every piece of the call that it is fed; or a
// document type declaration, whose entities can hide any nesting from a
// scan of the text.
class MarkupScan {
public:
    MarkupScan(string_view text, const DecoderLimits &limits)
        : text_(text),
          limits_(limits),
          gathered_allowed_(limits.gathered_per_byte * text.size() + limits.gathered_free) {}

    UnreadableCall scan() {
        for (size_t at = text_.find('<'); at != string_view::npos; at = text_.find('<', at)) {
            string_view tag = text_.substr(at);
            size_t opened = at;
            // What these constructs hold counts as gathered text: a section's
            // text is gathered, and a comment or an instruction splits the
            // text into more pieces to join.
            if (skipped(tag, "<![CDATA[", "]]>", at)) continue;
            if (tag.substr(0, 9) == "<!DOCTYPE") return UnreadableCall::document_type;
            if (skipped(tag, "<!--", "-->", at) || skipped(tag, "<?", "?>", at) ||
                skipped(tag, "<!", ">", at)) {
                if (at - opened > limits_.token_bytes) return UnreadableCall::long_token;
                continue;
            }
            size_t end = tag_end(at);
            size_t past = end == string_view::npos ? text_.size() : end + 1;
            if (past - at > limits_.token_bytes) return UnreadableCall::long_token;
            if (end == string_view::npos) return UnreadableCall::none;
            if (UnreadableCall why = element_tag(text_.substr(at, past - at));
                why != UnreadableCall::none)
                return why;
            at = text_from_ = past;
        }
        return UnreadableCall::none;
    }

private:
    // Follows an opening, closing or empty element tag.
    UnreadableCall element_tag(string_view tag) {
        gathered_since_opening_ += size_t(tag.data() - text_.data()) - text_from_;
        if (tag.substr(0, 2) == "</") {
            depth_ -= depth_ > 0;
            size_t name_end = 2;
            while (name_end < tag.size() - 1 && !is_space(tag[name_end])) ++name_end;
            if (gathers_text(tag.substr(2, name_end - 2))) {
                gathered_ += gathered_since_opening_;
                if (gathered_ > gathered_allowed_) return UnreadableCall::much_gathered;
            }
            return UnreadableCall::none;
        }
        gathered_since_opening_ = 0;  // an empty element gathers nothing either
        bool empty = tag[tag.size() - 2] == '/';
        if (!empty && ++depth_ > limits_.levels) return UnreadableCall::too_deep;
        return UnreadableCall::none;
    }

    // Moves `at` past the end of a construct that opens with `open`.
    bool skipped(string_view tag, string_view open, string_view close, size_t &at) {
        if (tag.substr(0, open.size()) != open) return false;
        size_t end = text_.find(close, at + open.size());
        at = end == string_view::npos ? text_.size() : end + close.size();
        return true;
    }

    // The '>' that ends the tag at `at`, past any quoted attribute value.
    size_t tag_end(size_t at) const {
        char quote = 0;
        for (size_t i = at + 1; i < text_.size(); ++i) {
            char c = text_[i];
            if (quote)
                quote = c == quote ? 0 : quote;
            else if (c == '"' || c == '\'')
                quote = c;
            else if (c == '>')
                return i;
        }
        return string_view::npos;
    }

    string_view text_;
    DecoderLimits limits_;
    size_t gathered_allowed_;
    size_t depth_ = 0;
    size_t text_from_ = 0;               // where the text since the last tag starts
    size_t gathered_since_opening_ = 0;  // text since the last opening tag
    size_t gathered_ = 0;                // text joined at closing tags so far
};

// The scan of markup read in single bytes, in which a zero byte is a
// character that XML forbids: the parser would stop there, having read
// everything before it.
UnreadableCall scan_single_bytes(string_view text, const DecoderLimits &limits) {
    if (text.find('\0') != string_view::npos) return UnreadableCall::zero_byte;
    return MarkupScan(text, limits).scan();
}

}  // namespace

UnreadableCall unreadable_call(nb::handle data, const DecoderLimits &limits) {
    if (!PyBytes_CheckExact(data.ptr())) return UnreadableCall::none;
    string_view call = bytes_view(data);
    Width width = starting_width(call);
    if (width == Width::single_byte) return scan_single_bytes(call, limits);
    // A UTF-16 call is scanned as its UTF-8, up to a declaration that moves
    // the parser to single bytes.
    nb::object utf8 = data.attr("decode")(width == Width::utf16_le ? "utf-16-le" : "utf-16-be",
                                          "replace")
                          .attr("encode")("utf-8");
    string_view text = bytes_view(utf8);
    size_t mark = has_byte_order_mark(call) ? 1 : 0;
    Declaration declaration = read_declaration(text.substr(3 * mark));  // U+FEFF: 3 bytes
    if (moves_to_single_bytes(declaration.encoding)) {
        size_t declaration_bytes = 2 * declaration.length;
        if (declaration_bytes > limits.token_bytes) return UnreadableCall::long_token;
        return scan_single_bytes(call.substr(2 * mark + declaration_bytes), limits);
    }
    return MarkupScan(text, limits).scan();
}

}  // namespace tavdriver
