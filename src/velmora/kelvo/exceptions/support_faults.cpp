// The six validation errors that the argument checker raises; each builds
// its complete message when it is made.
#include "kelvo/support.h"

#include <vector>

namespace nb = nanobind;
using kelvo::Param;

namespace {

const char *const kModule = "velmora.kelvo.exceptions.support_faults";

// The members of a list of texts joined by ", "; none joins to "".
nb::str joined(nb::handle items) {
    if (items.is_none()) return nb::str("");
    return nb::str(nb::str(", ").attr("join")(items));
}

// A piece of an error's message: words of its own, or one of the error's
// arguments shown as its text or, for a list of texts, joined.
struct Piece {
    enum class Shown { words, text, joined };
    Piece(const char *words) : shown(Shown::words), words(words) {}
    Piece(Shown shown, size_t argument) : shown(shown), argument(argument) {}
    Shown shown;
    const char *words = nullptr;
    size_t argument = 0;
};

Piece text_of(size_t argument) { return {Piece::Shown::text, argument}; }
Piece joined_of(size_t argument) { return {Piece::Shown::joined, argument}; }

nb::str shown(const Piece &piece, const std::vector<nb::object> &values) {
    switch (piece.shown) {
        case Piece::Shown::words:
            return nb::str(piece.words);
        case Piece::Shown::text:
            return nb::str(values[piece.argument]);
        case Piece::Shown::joined:
        default:
            return joined(values[piece.argument]);
    }
}

// The message: its pieces added up from the first, as Python's `+` adds texts.
nb::str message(const std::vector<Piece> &pieces, const std::vector<nb::object> &values) {
    nb::object text = shown(pieces.front(), values);
    for (size_t i = 1; i < pieces.size(); ++i) text = text + shown(pieces[i], values);
    return nb::str(text);
}

struct ErrorClass {
    const char *name;
    std::vector<Param> params;
    std::vector<Piece> message;
};

std::vector<ErrorClass> error_classes() {
    nb::str empty("");
    nb::object none = nb::none();
    return {
        {"MissingArgError", {{"arg", empty}}, {"Argument ", text_of(0), " not provided"}},
        {"TypeMismatchError",
         {{"expecting", empty}, {"got", empty}, {"var_name", empty}},
         {"Expecting ", text_of(0), ", Got ", text_of(1), ", for ", text_of(2)}},
        {"DictInvalidKeyError",
         {{"k", empty}, {"dict_name", empty}, {"valid_keys", none}},
         {"The provided key '", text_of(0), "' is not valid.\nDictionary '", text_of(1),
          "' can only accept ", joined_of(2)}},
        {"StrInvalidOptionError",
         {{"k", empty}, {"str_name", empty}, {"valid_keys", none}},
         {"The provided value '", text_of(0), "' is not valid.\nThe value of string '", text_of(1),
          "' should be in {", joined_of(2), "}"}},
        {"DictMissingMandatoryKeyError",
         {{"k", empty}, {"dict_name", empty}, {"mand_keys", none}},
         {"Keys ", joined_of(2), " are mandatory for dictionary ", text_of(1), ".\nKey ",
          text_of(0), " was not provided."}},
        {"InvalidArgumentError",
         {{"arg_name", nb::object()}, {"accepted_args", nb::object()}},
         {"API accepts only the following arguments: [", joined_of(1), "].\nArgument '", text_of(0),
          "' is invalid."}},
    };
}

// Defines one error class: its constructor keeps the call's positional
// arguments (the exception base does) and sets `message`.
void define_error(nb::module_ &m, const ErrorClass &spec) {
    auto init = [spec](nb::handle self, nb::args args, nb::kwargs kwargs) {
        std::vector<nb::object> values =
            kelvo::bind_arguments(spec.name, spec.params, args, kwargs);
        kelvo::set_field(self, "message", message(spec.message, values));
    };
    auto str = [](nb::handle self) {
        return nb::str(kelvo::printable_form(self) + nb::str(": ") +
                       nb::str(nb::getattr(self, "message")));
    };
    kelvo::ClassBuilder(spec.name, kModule, nb::handle(PyExc_Exception))
        .method("__init__", init)
        .method("__str__", str)
        .build(m);
}

}  // namespace

// Module support_faults: MissingArgError, TypeMismatchError,
// DictInvalidKeyError, StrInvalidOptionError, DictMissingMandatoryKeyError,
// InvalidArgumentError.
KELVO_MODULE(support_faults, m) {
    for (const ErrorClass &spec : error_classes()) define_error(m, spec);
}
