// The leaf elements of a context's data: log-file sections, cross references,
// checkpoints, images, pauses and error entries.
#include "kelvo/element.h"

namespace nb = nanobind;
using kelvo::empty_text, kelvo::keyword, kelvo::text_field;

namespace {

const char *const kModule = "velmora.kelvo.infra";

// The module: get_time, get_file_name, LoggingMode and LogFile are read from
// its namespace at each call, as module globals are.
kelvo::ModuleGlobals globals;

// ---- LogFile ---------------------------------------------------------------

// A new plain dict {"begin": 0, "size": -1}; every context holds one, so
// they share their table of keys.
nb::dict new_span_attrs() {
    static const kelvo::KeySharingDicts spans("_SpanCarrier", kModule);
    static const nb::handle begin = nb::int_(0).release(), size = nb::int_(-1).release();
    return spans.make({"begin", "size"}, {begin, size});
}

// The given values go where set_args puts them, into the fields that the
// rows made: every value is checked (against the new `attrs` among them)
// before any is stored.
void construct_logfile(const kelvo::Members &members, nb::handle self, const kelvo::Given &given) {
    members.start(self, given);
    members.set_args(self, given.named.dict);
}

// log_file_of(path): a LogFile of the path, the module's LogFile read at each
// call. An empty text is the section's own default, made without the keyword,
// which would cost the native constructor more than the rest of a test
// script's init information (which makes one with each element). A plain C
// function of one argument: a test script's init information calls it for
// each new element, and a bound function's dispatch would cost it as much
// as the keyword saves.
PyObject *log_file_of(PyObject *, PyObject *path) {
    try {
        nb::object logfile = globals("LogFile");
        if (PyUnicode_CheckExact(path) && PyUnicode_GET_LENGTH(path) == 0)
            return PyObject_CallNoArgs(logfile.ptr());
        return logfile(nb::arg("filepath") = nb::handle(path)).release().ptr();
    } catch (nb::python_error &error) {
        error.restore();
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

PyMethodDef log_file_of_definition = {
    "log_file_of", log_file_of, METH_O,
    "log_file_of(path)\n--\n\nA LogFile of the path (one made without values for an empty "
    "text)."};

// The package's own get_file_name, bound at load.
nb::handle package_file_name_fn;

// get_file_name(path): while the module's function is still the package's
// own, a text path is cut after its last "/" here, as os.path.basename cuts
// it, without a Python call per log-file section.
nb::object file_name(nb::handle path) {
    nb::object function = globals("get_file_name");
    if (!function.is(package_file_name_fn) || !PyUnicode_CheckExact(path.ptr()))
        return function(path);
    Py_ssize_t length = PyUnicode_GET_LENGTH(path.ptr());
    Py_ssize_t slash = PyUnicode_FindChar(path.ptr(), '/', 0, length, -1);
    if (slash == -2) throw nb::python_error();
    PyObject *name = PyUnicode_Substring(path.ptr(), slash + 1, length);
    if (!name) throw nb::python_error();
    return nb::steal(name);
}

// The tag is read first, then the attributes, then the file name, as a
// plain object's rendering reads them.
void render_logfile(nb::handle self, kelvo_sink *sink) {
    kelvo::emit_element_start(sink, self);
    kelvo::emit_text(sink, file_name(nb::getattr(self, "filepath")));
    kelvo::emit_end(sink);
}

// LogFile's own get_logging_mode, set when the class is made.
nb::handle section_logging_mode_fn;

// True when `element.get_logging_mode` is LogFile's own: asking it would only
// walk on from there, so the walk goes on itself instead of recursing.
bool asks_like_a_section(nb::handle element) {
    nb::object query = nb::getattr(element, "get_logging_mode", nb::none());
    return nb::getattr(query, "__func__", nb::none()).is(section_logging_mode_fn);
}

// The answer of the nearest ancestor that answers; an ancestor whose query
// fails is passed over.
nb::object section_logging_mode(nb::handle self) {
    kelvo::ParentWalk walk(self);
    for (nb::object parent = walk.up(); !parent.is_none(); parent = walk.up()) {
        if (asks_like_a_section(parent)) continue;
        try {
            return parent.attr("get_logging_mode")();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return globals("LoggingMode").attr("SingleFile");
}

// ---- ErrorType -------------------------------------------------------------

// "error" holding only its log-file section; the cause is not written.
void render_error(nb::handle self, kelvo_sink *sink) {
    kelvo::emit_start(sink, kelvo::element_tag(self), nb::dict());
    kelvo::render(nb::getattr(self, "logfile"), sink);
    kelvo::emit_end(sink);
}

// The module's LogFile at each construction, as a module global is read.
nb::object error_logfile() { return globals("LogFile")("info"); }

nb::object cause_options() { return kelvo::texts({"script", "device", "info"}); }

}  // namespace

// Module infra: LogFile (log-file section, own shape), XRef, Checkpoint,
// Image, Pause (generic shape, validating set_args) and ErrorType (own shape);
// binds get_time, get_file_name and LoggingMode.
KELVO_MODULE(infra, m) {
    globals.bind(m);
    kelvo::bind_globals(m, {"get_time", "get_file_name", "LoggingMode"});
    package_file_name_fn = kelvo::own_function("velmora.kelvo.utils", "get_file_name");
    nb::object text = nb::borrow(kelvo::builtin_kind("str"));
    nb::object number = nb::borrow(kelvo::builtin_kind("int"));
    nb::object number_or_text = kelvo::kinds({number, text});

    nb::object logfile = kelvo::define_element(
        m,
        {.name = "LogFile",
         .doc = "The part of a client's log file that belongs to a context.",
         .rows = {{.name = "tag", .given = &kelvo::as_given},
                  {.name = "attrs", .make = &new_span_attrs},
                  {.name = "begin", .arg = kelvo::in_attrs(number_or_text)},
                  {.name = "size", .arg = kelvo::in_attrs(number_or_text)},
                  text_field("filepath")},
         .params = {{"tag", nb::borrow(kelvo::interned("logfile"))}},
         .takes = kelvo::Takes::keywords,
         .construct = &construct_logfile},
        [](kelvo::ClassBuilder &builder) {
            builder.method("get_logging_mode", &section_logging_mode);
            kelvo::with_renderer<&render_logfile>(builder);
        });
    section_logging_mode_fn = nb::getattr(logfile, "get_logging_mode").release();
    m.attr("log_file_of") =
        nb::steal(PyCFunction_NewEx(&log_file_of_definition, nullptr, m.attr("__name__").ptr()));

    // A cross reference takes only values that are true: an empty file or a
    // line 0 never replaces what it holds.
    kelvo::define_element(
        m, {.name = "XRef",
            .doc = "The source file and line that a context comes from.",
            .rows = {{.name = "tag", .given = &kelvo::as_given},
                     {.name = "file",
                      .make = empty_text(),
                      .keyword = true,
                      .arg = kelvo::copied_when_true(text)},
                     {.name = "line",
                      .make = empty_text(),
                      .keyword = true,
                      .arg = kelvo::copied_when_true(number)}},
            .params = {{"tag", nb::borrow(kelvo::interned("xref"))}}});

    kelvo::define_element(
        m, {.name = "Checkpoint",
            .doc = "A named checkpoint of a section with its result.",
            .rows = {kelvo::tag_row("checkpoint"), keyword(text_field("name")),
                     keyword(text_field("result"))}});

    kelvo::define_element(
        m, {.name = "Image",
            .doc = "The name and directory of a software image.",
            .rows = {kelvo::tag_row("image"),
                     {.name = "name",
                      .make = empty_text(),
                      .keyword = true,
                      .arg = kelvo::mandatory(kelvo::copied(text))},
                     keyword(text_field("directory"))}});

    // Stamped at the start and after the fields; the first fill starts the
    // pause, which restamps its start to the second.
    kelvo::define_element(m, {.name = "Pause",
                              .doc = "A pause of the run: when, why, and which pause file.",
                              .rows = {kelvo::tag_row("pause"),
                                       {.name = "starttime", .make = kelvo::now(globals)},
                                       keyword(text_field("condition")),
                                       keyword(text_field("pausefile")),
                                       {.name = "stoptime", .make = kelvo::now(globals)},
                                       {.name = "runtime", .given = &kelvo::elapsed}},
                              .setter = kelvo::Setter::starts});

    kelvo::define_element(
        m,
        {.name = "ErrorType",
         .doc = "An error entry: its cause and its log-file section.",
         .rows = {kelvo::tag_row("error"),
                  // one of the element's own `_cause_options`
                  {.name = "cause",
                   .make = [] { return nb::object(nb::str("info")); },
                   .keyword = true,
                   .arg = {.kinds = text,
                           .required = true,
                           .options_in = "_cause_options",
                           .apply = &kelvo::copy_to_field},
                   .shown = true},
                  {.name = "logfile", .make = &error_logfile, .shown = true},
                  {.name = "children", .lists_shown = true},
                  {.name = "_cause_options", .make = &cause_options},
                  {.name = "directory", .make = kelvo::none_value(), .arg = kelvo::copied(text)}},
         .setter = kelvo::Setter::plain},
        [](kelvo::ClassBuilder &builder) { kelvo::with_renderer<&render_error>(builder); });
}
