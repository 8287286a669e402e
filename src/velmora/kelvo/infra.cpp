// The leaf elements of a context's data: log-file sections, cross references,
// checkpoints, images, pauses and error entries.
#include "kelvo/element.h"

namespace nb = nanobind;
using kelvo::ElementClass;
using kelvo::empty_text;
using kelvo::Field;
using kelvo::required;
using kelvo::optional;
using kelvo::Takes;

namespace {

const char *const kModule = "velmora.kelvo.infra";

// The module: get_time, get_file_name and LoggingMode are read from its
// namespace at each call, as module globals are.
kelvo::ModuleGlobals globals;

// Argument tables, made at load and kept for the life of the process.
nb::handle logfile_args, xref_args, pause_args;

nb::handle str_kind() { return kelvo::builtin_kind("str"); }
nb::handle int_kind() { return kelvo::builtin_kind("int"); }

// ---- LogFile ---------------------------------------------------------------

// A new plain dict {"begin": 0, "size": -1}; every context holds one, so
// they share their table of keys.
nb::dict new_span_attrs() {
    static const kelvo::KeySharingDicts spans("_SpanCarrier", kModule);
    static const nb::handle begin = nb::int_(0).release(), size = nb::int_(-1).release();
    return spans.make({"begin", "size"}, {begin, size});
}

// The section's fields after its tag, in their order, made at load.
const kelvo::FieldRows *logfile_fields;

const kelvo::FieldRows &make_logfile_fields() {
    return kelvo::kept_rows({
        kelvo::made_by("attrs", new_span_attrs),
        kelvo::fixed("filepath", nb::str("")),
    });
}

// Checks first, so that a bad argument makes no element.
void init_logfile(nb::handle self, nb::handle tag, kelvo::Named named) {
    nb::handle kwargs = named.dict;
    kelvo::validate(logfile_args, kwargs);
    kelvo::set_field(self, "tag", tag);
    kelvo::start_fields(self, *logfile_fields);
    kelvo::copy_present(self, logfile_args, kwargs, {"begin", "size"});
}

void set_logfile_args(nb::handle self, nb::kwargs kwargs) {
    kelvo::validated_set_args(self, logfile_args, kwargs, {"begin", "size"});
}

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

// ---- XRef ------------------------------------------------------------------

const std::vector<Field> xref_fields = {{"file", empty_text()}, {"line", empty_text()}};

void init_xref(nb::handle self, nb::handle tag, kelvo::Named named) {
    kelvo::set_field(self, "tag", tag);
    kelvo::init_fields(self, xref_fields, named.dict);
}

// A cross reference takes only values that are true: an empty file or a line
// 0 never replaces what it holds.
void set_xref_args(nb::handle self, nb::kwargs kwargs) {
    kelvo::validate(xref_args, kwargs);
    for (nb::handle r : xref_args) {
        nb::handle name = nb::borrow<nb::tuple>(r)[0];
        nb::object value = kelvo::dict_item(kwargs, name);
        if (value.is_valid() && kelvo::truthy(value)) nb::setattr(self, name, value);
    }
}

// ---- Pause -----------------------------------------------------------------

// The pause's fields, in their order: stamped at the start and after the
// fields; `runtime` is set from the two times once they are.
const kelvo::FieldRows *pause_fields;

const kelvo::FieldRows &make_pause_fields() {
    return kelvo::kept_rows({
        kelvo::fixed("tag", kelvo::interned("pause")),
        kelvo::stamped("starttime", globals),
        {"condition", empty_text()},
        {"pausefile", empty_text()},
        kelvo::stamped("stoptime", globals),
        kelvo::fixed("runtime", nb::none()),
    });
}

void init_pause(nb::handle self, kelvo::Named named) {
    kelvo::init_fields(self, *pause_fields, named.dict);
    kelvo::set_runtime(self);
}

// The first fill starts the pause, which restamps its start to the second.
void set_pause_args(nb::handle self, nb::kwargs kwargs) {
    kelvo::validated_set_args(self, pause_args, kwargs);
    kelvo::start_unless_started(self);
}

// ---- ErrorType -------------------------------------------------------------

// The cause options are the element's own `_cause_options`.
void set_error_args(nb::handle self, nb::kwargs kwargs) {
    nb::object args =
        kelvo::table({required("cause", str_kind(), nb::getattr(self, "_cause_options")),
                      optional("directory", str_kind())});
    kelvo::validated_set_args(self, args, kwargs);
}

// "error" holding only its log-file section; the cause is not written.
void render_error(nb::handle self, kelvo_sink *sink) {
    kelvo::emit_start(sink, kelvo::element_tag(self), nb::dict());
    kelvo::render(nb::getattr(self, "logfile"), sink);
    kelvo::emit_end(sink);
}

// ---- Class definitions ----------------------------------------------------

void make_tables() {
    nb::list int_or_text = kelvo::kinds({int_kind(), str_kind()});
    logfile_args = kelvo::table({optional("begin", int_or_text), optional("size", int_or_text),
                                 optional("filepath", str_kind())})
                       .release();
    xref_args =
        kelvo::table({optional("file", str_kind()), optional("line", int_kind())}).release();
    pause_args =
        kelvo::table({optional("condition", str_kind()), optional("pausefile", str_kind())})
            .release();
}

void define_logfile(nb::module_ &m) {
    kelvo::ClassBuilder builder("LogFile", kModule, kelvo::kelvonode_class());
    builder.attr("__doc__", nb::str("The part of a client's log file that belongs to a context."))
        .method("set_args", &set_logfile_args)
        .method("get_logging_mode", &section_logging_mode);
    kelvo::with_checker(builder, logfile_args);
    nb::object cls = kelvo::with_constructor<&init_logfile>(
        kelvo::with_renderer<&render_logfile>(builder).build(m),
        {{"tag", nb::borrow(kelvo::interned("logfile"))}});
    section_logging_mode_fn = nb::getattr(cls, "get_logging_mode").release();
}

void define_xref(nb::module_ &m) {
    kelvo::ClassBuilder builder("XRef", kModule, kelvo::kelvonode_class());
    builder.attr("__doc__", nb::str("The source file and line that a context comes from."))
        .method("set_args", &set_xref_args);
    kelvo::with_constructor<&init_xref>(kelvo::with_checker(builder, xref_args).build(m),
                                        {{"tag", nb::borrow(kelvo::interned("xref"))}});
}

void define_checkpoint(nb::module_ &m) {
    kelvo::define_element(
        m, "A named checkpoint of a section with its result.",
        {"Checkpoint",
         kModule,
         "checkpoint",
         {{"name", empty_text()}, {"result", empty_text()}},
         Takes::keywords,
         kelvo::table({optional("name", str_kind()), optional("result", str_kind())})});
}

void define_image(nb::module_ &m) {
    kelvo::define_element(
        m, "The name and directory of a software image.",
        {"Image",
         kModule,
         "image",
         {{"name", empty_text()}, {"directory", empty_text()}},
         Takes::keywords,
         kelvo::table({required("name", str_kind()), optional("directory", str_kind())})});
}

void define_pause(nb::module_ &m) {
    kelvo::with_constructor<&init_pause>(
        kelvo::ClassBuilder("Pause", kModule, kelvo::kelvonode_class())
            .attr("__doc__", nb::str("A pause of the run: when, why, and which pause file."))
            .method("set_args", &set_pause_args)
            .build(m));
}

void define_error(nb::module_ &m) {
    std::vector<Field> fields = {
        {"cause", [] { return nb::object(nb::str("info")); }},
        // The module's LogFile at each construction, as a module global is read.
        {"logfile", [] { return globals("LogFile")("info"); }, false},
        {"children", [] { return nb::object(kelvo::texts({"cause", "logfile"})); }, false},
        {"_cause_options", [] { return nb::object(kelvo::texts({"script", "device", "info"})); },
         false},
        {"directory", kelvo::none_value(), false},
    };
    kelvo::ElementClass spec = {"ErrorType", kModule, "error", fields};
    kelvo::ClassBuilder builder = kelvo::element_class(spec);
    builder.attr("__doc__", nb::str("An error entry: its cause and its log-file section."))
        .method("set_args", &set_error_args);
    kelvo::build_element(kelvo::with_renderer<&render_error>(builder), m, spec);
}

}  // namespace

// Module infra: LogFile (log-file section, own shape), XRef, Checkpoint,
// Image, Pause (generic shape, validating set_args) and ErrorType (own shape);
// binds get_time, get_file_name and LoggingMode.
NB_MODULE(infra, m) {
    globals.bind(m);
    kelvo::param_checker();
    make_tables();
    m.attr("get_time") = kelvo::import_attr("velmora.utils.utils", "get_time");
    package_file_name_fn = kelvo::own_function("velmora.kelvo.utils", "get_file_name");
    m.attr("get_file_name") = kelvo::import_attr("velmora.kelvo.utils", "get_file_name");
    m.attr("LoggingMode") = kelvo::import_attr("velmora.kelvo", "LoggingMode");

    logfile_fields = &make_logfile_fields();
    pause_fields = &make_pause_fields();
    define_logfile(m);
    define_xref(m);
    define_checkpoint(m);
    define_image(m);
    define_pause(m);
    define_error(m);
}
