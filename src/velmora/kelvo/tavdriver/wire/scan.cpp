// The scan that tells which calls the standard decoder must not read: the
// call is read in the encoding that the XML parser will read it in, found
// as the parser finds it, and refused when it holds what the parser or the
// decoder would take far longer over than a flat call of its size.
#include "wire/wire.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// The XML declaration that opens `text`: its length, and the encoding that
// it names (empty when it names none); length 0 when there is none. The
// parser accepts only ASCII in a declaration; any it refuses ends the call
// there, so a lenient reading of a wrong one changes nothing.
struct Declaration {
    size_t length = 0;
    string_view encoding;
};

Declaration read_declaration(string_view text) {
    if (text.substr(0, 5) != "<?xml" || text.size() < 6 || !is_xml_space(text[5])) return {};
    size_t end = text.find("?>");
    if (end == string_view::npos) return {};
    for (unsigned char c : text.substr(0, end))
        if (c >= 0x80) return {};
    Declaration declaration{end + 2, {}};
    // Its pseudo-attributes: name = 'value' or "value", with spaces between.
    string_view rest = text.substr(5, end - 5);
    auto skip_space = [&] {
        while (!rest.empty() && is_xml_space(rest[0])) rest.remove_prefix(1);
    };
    for (skip_space(); !rest.empty(); skip_space()) {
        size_t name_end = 0;
        while (name_end < rest.size() && rest[name_end] != '=' && !is_xml_space(rest[name_end]))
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

// What the standard decoder does at a closing tag, by the entry of its
// dispatch table that the tag names (whole, or past a prefix, as it looks
// it up): none (a tag that it ignores); join the text gathered since the
// last opening tag and stop there; push a value that it makes of that text
// (a struct key when the tag is <name>; a text for <value> only when no
// typed element opened since); or gather the values pushed since the
// opening tag into a list or a dict.
enum class Closing { none, joined, value, name, untyped, array, struct_ };

}  // namespace

const std::set<std::string, std::less<>> &dispatched_tags() {
    static const std::set<std::string, std::less<>> tags = [] {
        std::set<std::string, std::less<>> names;
        nb::object dispatch = kelvo::import_attr("xmlrpc.client", "Unmarshaller").attr("dispatch");
        for (nb::handle name : nb::borrow<nb::dict>(dispatch).keys())
            names.insert(nb::cast<std::string>(name));
        return names;
    }();
    return tags;
}

namespace {

// A tag's name past any prefix, as the decoder reads an opening tag.
string_view local_name(string_view tag) {
    size_t colon = tag.rfind(':');
    return colon == string_view::npos ? tag : tag.substr(colon + 1);
}

Closing closing_of(string_view tag) {
    const auto &tags = dispatched_tags();
    if (!tags.count(tag)) {
        tag = local_name(tag);
        if (!tags.count(tag)) return Closing::none;
    }
    if (tag == "params" || tag == "fault" || tag == "methodName") return Closing::joined;
    if (tag == "name") return Closing::name;
    if (tag == "value") return Closing::untyped;
    if (tag == "array") return Closing::array;
    if (tag == "struct") return Closing::struct_;
    return Closing::value;
}

// What the standard decoder's work costs, in the cost of reading one byte
// of plain text. The XML parser hands text over in pieces, each a Python
// call: it splits text at line ends, references, sections, comments and
// instructions, at the 1 MiB pieces that it is fed, and, in an encoding
// other than UTF-8, into pieces of up to 1 KiB that it converts (counted
// here per 512 bytes). Each element costs two more calls. Its name costs
// more than its bytes, at its opening and again at its closing tag: the
// parser makes a text of it and looks it up in its table of names, and the
// decoder looks for a prefix in it and splits it at every ':' into one more
// text (at the closing tag unless its whole name is in the decoder's
// table). An attribute costs a text of its name and one of its value, put
// in a dict. At a closing tag of its table the decoder joins the pieces
// that it gathered since the last opening tag: text in one piece costs it
// nothing; text in more pieces costs a sixteenth of a byte read for each
// byte, and a piece as much as 64 bytes.
const size_t kPieceCost = 64;
const size_t kElementCost = 384;
const size_t kNameByteCost = 3;  // beyond reading the byte
const size_t kSplitNameCost = kPieceCost;
const size_t kAttributeCost = 256;
const size_t kJoinedPerRead = 16;
const size_t kFedPiece = size_t(1) << 20;
const size_t kConvertedPiece = 512;

// The scan of a markup text as the standard decoder reads it, without
// reading it: refused at once when its elements nest so deep that the
// parser and decoder take far longer; when it holds a tag, comment,
// processing instruction or declaration so long that the parser reads it
// again at every piece of the call that it is fed; a document type
// declaration, whose entities can hide any nesting from a scan of the
// text; or a struct whose keys the decoder takes from other elements than
// <name> (integers that hash alike make its dict quadratic); and, once
// scanned, when the decoder's work (its reading and its joins, counted as
// above) passes the limits.
class MarkupScan {
public:
    MarkupScan(string_view text, const DecoderLimits &limits, const CallForm &form)
        : text_(text), limits_(limits), form_(form) {}

    UnreadableCall scan() {
        size_t at = text_.find('<');
        for (; at != string_view::npos; at = text_.find('<', at)) {
            read_text(text_from_, at, true);
            string_view tag = text_.substr(at);
            size_t opened = at;
            if (skipped(tag, "<![CDATA[", "]]>", at)) {
                read_text(opened + 9, std::max(opened + 9, at - 3), false);
                text_from_ = at;
                continue;
            }
            if (tag.substr(0, 9) == "<!DOCTYPE") return UnreadableCall::document_type;
            if (skipped(tag, "<!--", "-->", at) || skipped(tag, "<?", "?>", at) ||
                skipped(tag, "<!", ">", at)) {
                if (at - opened > limits_.token_bytes) return UnreadableCall::long_token;
                text_from_ = at;
                continue;
            }
            size_t end = tag_end(at);
            size_t past = end == string_view::npos ? text_.size() : end + 1;
            if (past - at > limits_.token_bytes) return UnreadableCall::long_token;
            if (end == string_view::npos) break;
            if (UnreadableCall why = element_tag(text_.substr(at, past - at));
                why != UnreadableCall::none)
                return why;
            at = text_from_ = past;
        }
        if (at == string_view::npos) read_text(text_from_, text_.size(), true);
        return work_beyond_limits();
    }

private:
    UnreadableCall work_beyond_limits() const {
        size_t read = form_.bytes + kPieceCost * pieces_ + kElementCost * elements_ + markup_;
        size_t joined = joined_ / kJoinedPerRead;
        if (joined > limits_.joined_per_read * read + limits_.joined_free)
            return UnreadableCall::much_joined;
        if (form_.sent_compressed &&
            read + joined > limits_.work_per_sent_byte * form_.sent_compressed + limits_.work_free)
            return UnreadableCall::much_for_sent;
        return UnreadableCall::none;
    }

    // Counts the pieces of the text between `from` and `to`: character
    // data, or a section's text (in which '&' is a character).
    void read_text(size_t from, size_t to, bool references) {
        if (from >= to) return;
        size_t pieces = 0, run = from;
        auto end_run = [&](size_t at) {
            if (at > run) pieces += run_pieces(run, at);
        };
        string_view text = text_.substr(0, to);
        // The next of each character that ends a run, each found again
        // only once passed, so that every byte is searched once per kind.
        struct Next {
            char c;
            size_t at;
        } breaks[] = {{'\n', 0}, {'\r', 0}, {references ? '&' : '\n', 0}};
        for (Next &next : breaks) next.at = std::min(text.find(next.c, from), to);
        auto next_break = [&](size_t i) {
            size_t nearest = to;
            for (Next &next : breaks) {
                if (next.at < i) next.at = std::min(text.find(next.c, i), to);
                nearest = std::min(nearest, next.at);
            }
            return nearest;
        };
        for (size_t i = next_break(from); i < to; i = next_break(i)) {
            char c = text_[i];
            end_run(i);
            if (c == '&') {
                size_t semicolon = text.find(';', i);
                i = semicolon == string_view::npos ? to : semicolon + 1;
            } else {
                i += c == '\r' && i + 1 < to && text_[i + 1] == '\n' ? 2 : 1;
            }
            ++pieces;  // the line end or the reference
            run = i;
        }
        end_run(to);
        pieces_ += pieces;
        pieces_since_opening_ += pieces;
        bytes_since_opening_ += to - from;
    }

    // The pieces of a run of characters between line ends and references.
    size_t run_pieces(size_t from, size_t to) const {
        size_t converted = form_.converted ? (to - from - 1) / kConvertedPiece : 0;
        size_t fed = (form_.offset + to - 1) / kFedPiece - (form_.offset + from) / kFedPiece;
        return 1 + converted + fed;
    }

    // Follows an opening, closing or empty element tag.
    UnreadableCall element_tag(string_view tag) {
        bool closing = tag.substr(0, 2) == "</";
        size_t name_start = closing ? 2 : 1, name_end = name_start;
        while (name_end < tag.size() - 1 && !is_xml_space(tag[name_end]) && tag[name_end] != '/')
            ++name_end;
        string_view name = tag.substr(name_start, name_end - name_start);
        if (closing) {
            depth_ -= depth_ > 0;
            return closed(name);
        }
        opened(name);
        markup_ += kAttributeCost * attributes(tag.substr(name_end));
        if (tag[tag.size() - 2] == '/') return closed(name);
        if (++depth_ > limits_.levels) return UnreadableCall::too_deep;
        return UnreadableCall::none;
    }

    // The decoder's start(): a new gathering of text, a mark where an array
    // or a struct starts, and whether the element is an untyped value.
    void opened(string_view name) {
        ++elements_;
        markup_ += name_cost(name, true);
        pieces_since_opening_ = bytes_since_opening_ = 0;
        string_view local = local_name(name);
        if (local == "array" || local == "struct") marks_.push_back(names_.size());
        untyped_value_ = local == "value";
    }

    // The decoder's end(): the join of the gathered text, and what it does
    // with the values.
    UnreadableCall closed(string_view name) {
        markup_ += name_cost(name, !dispatched_tags().count(name));
        Closing closing = closing_of(name);
        if (closing == Closing::none) return UnreadableCall::none;
        if (pieces_since_opening_ > 1)
            joined_ += bytes_since_opening_ + kPieceCost * pieces_since_opening_;
        switch (closing) {
            case Closing::value:
            case Closing::name:
                push(closing == Closing::name);
                break;
            case Closing::untyped:
                if (untyped_value_) push(false);
                break;
            case Closing::struct_:
            case Closing::array:
                if (marks_.empty()) break;  // the parser stops before this
                if (closing == Closing::struct_ && !keys_are_names()) return UnreadableCall::struct_key;
                names_.resize(marks_.back());
                marks_.pop_back();
                push(false);
                break;
            default:
                break;
        }
        return UnreadableCall::none;
    }

    // What the parser and decoder spend on an element's name at one of its
    // tags, beyond reading its bytes: more when the decoder splits it.
    static size_t name_cost(string_view name, bool split) {
        size_t colons = split ? size_t(std::count(name.begin(), name.end(), ':')) : 0;
        return kNameByteCost * name.size() + kSplitNameCost * (colons ? colons + 1 : 0);
    }

    // How many attributes the rest of an opening tag after its name holds:
    // one '=' each, outside the quoted values.
    static size_t attributes(string_view rest) {
        size_t count = 0;
        char quote = 0;
        for (char c : rest) {
            if (quote)
                quote = c == quote ? 0 : quote;
            else if (c == '"' || c == '\'')
                quote = c;
            else
                count += c == '=';
        }
        return count;
    }

    void push(bool is_name) {
        names_.push_back(is_name);
        untyped_value_ = false;
    }

    // Whether every key of the struct being closed (every other value
    // since its mark) is the text of a <name>.
    bool keys_are_names() const {
        for (size_t i = marks_.back(); i < names_.size(); i += 2)
            if (!names_[i]) return false;
        return true;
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
    CallForm form_;
    size_t depth_ = 0;
    size_t text_from_ = 0;  // where the text since the last tag starts
    size_t elements_ = 0;
    size_t pieces_ = 0;
    size_t pieces_since_opening_ = 0;
    size_t bytes_since_opening_ = 0;
    size_t markup_ = 0;           // the cost of element names and attributes, as counted above
    size_t joined_ = 0;           // bytes and pieces joined at closing tags, as counted above
    std::vector<bool> names_;     // the decoder's stack of values: whether each is a <name>
    std::vector<size_t> marks_;   // where the open arrays and structs start on it
    bool untyped_value_ = false;  // a <value> opened last, which closes as its text
};

// Whether the parser converts the text of a call in single bytes that
// declares `encoding` (every encoding but UTF-8 and its ASCII subset).
bool converted_encoding(string_view encoding) {
    return !encoding.empty() && !same_ascii_text(encoding, "utf-8") &&
           !same_ascii_text(encoding, "us-ascii");
}

// The scan of markup read in single bytes, in which a zero byte is a
// character that XML forbids: the parser would stop there, having read
// everything before it.
UnreadableCall scan_single_bytes(string_view text, const DecoderLimits &limits,
                                 const CallForm &form) {
    if (text.find('\0') != string_view::npos) return UnreadableCall::zero_byte;
    return MarkupScan(text, limits, form).scan();
}

}  // namespace

UnreadableCall unreadable_call(nb::handle data, const DecoderLimits &limits,
                               size_t sent_compressed) {
    if (!PyBytes_CheckExact(data.ptr())) return UnreadableCall::none;
    string_view call = bytes_view(data);
    CallForm form{.bytes = call.size(), .sent_compressed = sent_compressed};
    Width width = starting_width(call);
    if (width == Width::single_byte) {
        form.converted = converted_encoding(read_declaration(call).encoding);
        return scan_single_bytes(call, limits, form);
    }
    // A UTF-16 call is scanned as its UTF-8, up to a declaration that moves
    // the parser to single bytes; the parser converts its text either way.
    form.converted = true;
    nb::object utf8 = data.attr("decode")(width == Width::utf16_le ? "utf-16-le" : "utf-16-be",
                                          "replace")
                          .attr("encode")("utf-8");
    string_view text = bytes_view(utf8);
    size_t mark = has_byte_order_mark(call) ? 1 : 0;
    Declaration declaration = read_declaration(text.substr(3 * mark));  // U+FEFF: 3 bytes
    if (moves_to_single_bytes(declaration.encoding)) {
        size_t declaration_bytes = 2 * declaration.length;
        if (declaration_bytes > limits.token_bytes) return UnreadableCall::long_token;
        form.offset = 2 * mark + declaration_bytes;
        return scan_single_bytes(call.substr(form.offset), limits, form);
    }
    return MarkupScan(text, limits, form).scan();
}

}  // namespace tavdriver
