// log_it: wraps a handler so that each call is traced in the debug log
// (entering banner, arguments, result or error, exiting banner);
// log_it_showing does the same for a handler whose struct may carry secrets.
#include "kelvo/debug_records.h"
#include "kelvo/held.h"
#include "kelvo/support.h"

#include <algorithm>
#include <string>

namespace nb = nanobind;

namespace {

const char *const kModule = "velmora.kelvo.toplevel.decorators";

kelvo::ModuleGlobals globals;

using kelvo::field;

// The names that each call reads, interned once: a read by a literal name
// looks the name up again at every read.
struct CallNames {
    nb::handle wrapped = kelvo::interned("__wrapped__");
    nb::handle name = kelvo::interned("__name__");
};

const CallNames &names() {
    static const CallNames *made = new CallNames;
    return *made;
}

using Message = kelvo::DebugMessage;

// A message whose text is a pattern for one value.
Message with_value(nb::handle pattern, nb::handle value) {
    return {nb::borrow(pattern), nb::make_tuple(value)};
}

// A message whose text is a pattern for the text of a value that a client
// may have sent (a result, an error's message): a long one is cut as the
// logged arguments' texts are.
Message with_text_of(const char *pattern, nb::handle value) {
    return {nb::borrow(kelvo::interned(pattern)), nb::make_tuple(kelvo::logged_text(value))};
}

// Kept for the process: its Python objects must not be freed after the interpreter.
kelvo::DebugRecords &records() {
    static kelvo::DebugRecords *maker = new kelvo::DebugRecords(kModule);
    return *maker;
}

// The wrapper attribute that holds the keys a log_it_showing wrapper shows.
const char *const kShown = "_log_shown_keys";

// A copy of the mapping in which only the values of the shown keys are kept;
// every other value is replaced by a marker. A key's hash may change the
// mapping, as it may while Python copies a dict.
nb::dict masked(nb::handle mapping, nb::handle shown) {
    nb::dict copy;
    for (auto [key, value] : kelvo::DictWalk(mapping)) {
        int is_shown = PySet_Contains(shown.ptr(), key.ptr());
        if (is_shown < 0) throw nb::python_error();
        copy[key] = is_shown ? nb::borrow(value) : nb::str("<hidden>");
    }
    return copy;
}

// The size in which the call being served came over the wire (none: not
// served over the wire), set by the server around its dispatch.
nb::handle sent_bytes_variable() {
    static nb::handle variable =
        kelvo::import_attr("contextvars", "ContextVar")("call_sent_bytes", nb::arg("default") = nb::none())
            .release();
    return variable;
}

// How much of the arguments record each of its forms shows: 64 KiB, and for
// a call served over the wire no more than the size in which it came and
// kArgumentsSlack beyond, however much larger its printable form is (a
// compressed call, characters that repr writes as escapes).
size_t arguments_bound() {
    const size_t kMostShown = 64 * 1024, kArgumentsSlack = 4 * 1024;
    PyObject *sent = nullptr;
    if (PyContextVar_Get(sent_bytes_variable().ptr(), nullptr, &sent) < 0) throw nb::python_error();
    nb::object held = nb::steal(sent);
    if (!held.is_valid() || held.is_none()) return kMostShown;
    return std::min(kMostShown, nb::cast<size_t>(held) + kArgumentsSlack);
}

// The printable form of a call's arguments; arguments nested too deep for
// repr are shown to a depth, so that whether a request succeeds never
// depends on whether its debug records are written. A long text shows its
// first 1,000 characters and its length, and the whole form its first
// `whole` bytes.
nb::str arguments_form(nb::handle arguments, size_t whole) {
    const int kShownLevels = 50;
    const kelvo::FormBounds bounds{.text = kelvo::kLoggedTextChars, .whole = whole};
    try {
        return kelvo::printable_form(arguments, -1, bounds);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_RecursionError)) throw;
    }
    return kelvo::printable_form(arguments, kShownLevels, bounds);
}

// The arguments record. A log_it_showing wrapper masks each mapping given
// positionally, and the named values.
nb::str arguments_text(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::object shown = nb::getattr(self, kShown, nb::none());
    nb::object positional = args, named = kwargs;
    if (!shown.is_none()) {
        nb::list items;
        for (nb::handle arg : args)
            items.append(PyDict_Check(arg.ptr()) ? masked(arg, shown) : nb::borrow(arg));
        positional = nb::tuple(items);
        named = masked(kwargs, shown);
    }
    size_t whole = arguments_bound();
    nb::str positional_form = arguments_form(positional, whole);
    nb::str named_form = arguments_form(named, whole);
    nb::tuple pieces = nb::make_tuple(kelvo::interned("Arguments are: "), positional_form,
                                      kelvo::interned(", "), named_form);
    PyObject *text = PyUnicode_Join(kelvo::interned("").ptr(), pieces.ptr());
    if (!text) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

// The wrapper's __call__: the arguments record is built only when debug
// records are written (the printable form of a large struct costs, and one
// nested too deep for repr fails); the other records are formatted by
// logging only when written.
nb::object call_logged(nb::handle self, nb::args args, nb::kwargs kwargs) {
    nb::object func = field(self, names().wrapped);
    nb::object name = field(func, names().name);
    Message out = with_value(globals("out_log"), name);
    if (records().writes_debug())
        records().debug(
            {with_value(globals("in_log"), name), Message{arguments_text(self, args, kwargs)}});
    nb::object result;
    try {
        result = func(*args, **kwargs);
    } catch (nb::python_error &error) {
        // Interrupts and exit requests are no ordinary errors: no record.
        if (!error.matches(PyExc_Exception))
            records().debug({out});
        else if (records().writes_debug())
            records().debug({with_text_of("Exception %s", error.value()), out});
        throw;
    }
    if (records().writes_debug()) records().debug({with_text_of("Returning %s", result), out});
    return result;
}

// Binds the wrapper like a function: through an instance it becomes a method.
nb::object bind_logged(nb::handle self, nb::handle instance, nb::handle /*owner*/) {
    if (instance.is_none()) return nb::borrow(self);
    PyObject *method = PyMethod_New(self.ptr(), instance.ptr());
    if (!method) throw nb::python_error();
    return nb::steal(method);
}

// log_it(func): the wrapper carries func's name, qualified name, module,
// documentation and attributes, and keeps func as __wrapped__.
nb::object log_it(nb::handle func) {
    nb::object wrapper = globals("LoggedCall")();
    return kelvo::import_attr("functools", "update_wrapper")(wrapper, func);
}

// log_it_showing(func, shown): log_it whose arguments record shows, of each
// mapping argument, only the values of the keys in `shown`.
nb::object log_it_showing(nb::handle func, nb::handle shown) {
    nb::object wrapper = log_it(func);
    nb::setattr(wrapper, kShown, nb::frozenset(shown));
    return wrapper;
}

}  // namespace

// Module decorators: the banner texts in_log and out_log, the wrapper class
// LoggedCall and the decorators log_it and log_it_showing.
KELVO_MODULE(decorators, m) {
    globals.bind(m);
    m.attr("in_log") = "############### Entering %s ###############";
    m.attr("out_log") = "############### Exiting %s  ###############";
    kelvo::ClassBuilder("LoggedCall", kModule, nb::handle((PyObject *)&PyBaseObject_Type))
        .attr("__doc__", nb::str("A handler wrapped by log_it."))
        .method("__call__", &call_logged)
        .method("__get__", &bind_logged, nb::arg("instance").none(),
                nb::arg("owner").none() = nb::none())
        .build(m);
    m.attr("call_sent_bytes") = sent_bytes_variable();
    m.def("log_it", &log_it, nb::arg("func").none(),
          "Wraps `func` so that every call is traced in the debug log.");
    m.def("log_it_showing", &log_it_showing, nb::arg("func"), nb::arg("shown"),
          "As log_it, but the arguments record shows only the values of the `shown` keys of "
          "each mapping argument; every other value is written as <hidden>.");
}
