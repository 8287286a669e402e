// KelvoNode: the base of every report element (fields, timing, parent link,
// log-file bookkeeping) and its generic XML rendering.
#include "kelvo/element.h"
#include "kelvo/render.h"
#include "kelvo/xmlwriter.h"

#include <datetime.h>

#include <optional>

namespace nb = nanobind;
using kelvo::has_field;

namespace {

// The module: get_time, get_file_size and LoggingMode are read from its
// namespace at each call, as module globals are.
kelvo::ModuleGlobals globals;

// moment.replace(microsecond=0). A plain datetime is made straight from its
// fields, as its replace makes it, without parsing a keyword argument.
nb::object without_microseconds(nb::handle moment) {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw nb::python_error();
    }
    PyObject *t = moment.ptr();
    if (!PyDateTime_CheckExact(t)) return moment.attr("replace")(nb::arg("microsecond") = 0);
    nb::object zone = nb::borrow(PyDateTime_DATE_GET_TZINFO(t));
    PyObject *made = PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
        PyDateTime_GET_YEAR(t), PyDateTime_GET_MONTH(t), PyDateTime_GET_DAY(t),
        PyDateTime_DATE_GET_HOUR(t), PyDateTime_DATE_GET_MINUTE(t), PyDateTime_DATE_GET_SECOND(t),
        0, zone.ptr(), PyDateTime_DATE_GET_FOLD(t), PyDateTimeAPI->DateTimeType);
    if (!made) throw nb::python_error();
    return nb::steal(made);
}

// Run times are whole seconds, mostly few, and every stopped context holds
// one: equal ones are kept once, for a job holds tens of thousands of
// contexts. Only exact durations are kept, which never change.
const size_t kKeptRunTimes = 1024;

nb::object one_run_time(nb::object runtime) {
    static nb::handle kept = nb::dict().release();  // held for the process
    static nb::handle duration = kelvo::shared_global("timedelta").release();
    if (!runtime.type().is(duration)) return runtime;
    // The table is reachable from Python (gc.get_objects()): an entry is
    // taken only when it is an exact duration equal to this one.
    if (nb::object known = kelvo::dict_item(kept, runtime);
        known.is_valid() && known.type().is(duration) && known.equal(runtime))
        return known;
    if (nb::len(kept) < kKeptRunTimes) kept[runtime] = runtime;
    return runtime;
}

void set_parent(nb::handle self, nb::handle parent) { kelvo::set_field(self, "_parent", parent); }

nb::dict get_unicode_attrs(nb::handle self) {
    return kelvo::unicode_attrs(self.attr("get_attrs")());
}

nb::str type_as_str(nb::handle self) {
    nb::handle cls((PyObject *)Py_TYPE(self.ptr()));
    nb::str module = nb::borrow<nb::str>(nb::getattr(cls, "__module__", nb::str("builtins")));
    // A class of the builtins module has no dotted qualified name.
    if (module.equal(nb::str("builtins"))) return nb::str("UnkownKelvoNode");
    nb::str qualname = nb::borrow<nb::str>(nb::getattr(cls, "__qualname__"));
    return nb::borrow<nb::str>(qualname.attr("rpartition")(".")[2]);
}

nb::object ctx_name(nb::handle self) { return self.attr("_get_type_as_str")(); }
nb::object printable(nb::handle self) { return self.attr("_get_type_as_str")(); }

void start(nb::handle self) {
    if (has_field(self, "starttime"))
        kelvo::set_field(self, "starttime", without_microseconds(globals("get_time")()));
    kelvo::set_field(self, "_isstarted", nb::bool_(true));
}

// Checks before it stores: a run time that cannot be computed leaves the
// element as it was.
void stop(nb::handle self) {
    if (has_field(self, "stoptime")) {
        nb::object now = globals("get_time")();
        if (has_field(self, "runtime")) {
            nb::object runtime = one_run_time(without_microseconds(now) -
                                              without_microseconds(nb::getattr(self, "starttime")));
            kelvo::set_field(self, "stoptime", now);
            kelvo::set_field(self, "runtime", runtime);
        } else {
            kelvo::set_field(self, "stoptime", now);
        }
    }
    kelvo::set_field(self, "_isstopped", nb::bool_(true));
}

// The `_logging` of the element or its nearest ancestor that has one.
nb::object get_logging_mode(nb::handle self) {
    kelvo::ParentWalk walk(self);
    for (nb::object node = nb::borrow(self); !node.is_none(); node = walk.up())
        if (nb::object mode = kelvo::optional_field(node, kelvo::interned("_logging"));
            mode.is_valid())
            return mode;
    return globals("LoggingMode").attr("SingleFile");
}

nb::object get_logfile(nb::handle self) {
    if (has_field(self, "logfile")) return nb::getattr(self, "logfile");
    if (has_field(self, "initinfo"))
        return nb::getattr(nb::getattr(self, "initinfo"), "logfile", nb::none());
    return nb::none();
}

// The field reads that callers make most, as method descriptors of the class:
// CPython specialises calls of those, where a bound native function is called
// the generic way.
template <const char *field>
PyObject *field_reader(PyObject *self, PyObject *) {
    static PyObject *name = kelvo::interned(field).ptr();
    return PyObject_GetAttr(self, name);
}

const char kTag[] = "tag", kAttrs[] = "attrs", kParent[] = "_parent", kStarted[] = "_isstarted",
           kStopped[] = "_isstopped";

PyMethodDef field_readers[] = {
    {"get_tag", &field_reader<kTag>, METH_NOARGS, "The element's tag."},
    {"get_attrs", &field_reader<kAttrs>, METH_NOARGS, "The element's attribute mapping."},
    {"get_parent", &field_reader<kParent>, METH_NOARGS, "The element's parent, or None."},
    {"isstarted", &field_reader<kStarted>, METH_NOARGS, "Whether the element was started."},
    {"isstopped", &field_reader<kStopped>, METH_NOARGS, "Whether the element was stopped."},
    {"get_logfile", &kelvo::method_without_arguments<&get_logfile>, METH_NOARGS,
     "The element's log-file section, or that of its init information, or None."},
    {nullptr, nullptr, 0, nullptr}};

nb::object get_logfilepath(nb::handle self) {
    nb::object logfile = self.attr("get_logfile")();
    if (logfile.is_none()) return nb::str("");
    return nb::getattr(logfile, "filepath");
}

// An element without a log file of its own measures the path "": no warning.
std::optional<nb::object> file_size(nb::handle path) {
    return kelvo::log_file_size(globals("get_file_size"), path);
}

void start_logfile(nb::handle self, nb::handle filepath) {
    nb::object logfile = self.attr("get_logfile")();
    if (logfile.is_none()) return;
    nb::setattr(logfile, "filepath", filepath);
    nb::getattr(logfile, "attrs")["begin"] = file_size(filepath).value_or(nb::int_(0));
}

// A file that cannot be measured at stop gives the size -1, whatever begin.
void stop_logfile(nb::handle self) {
    nb::object logfile = self.attr("get_logfile")();
    if (logfile.is_none()) return;
    std::optional<nb::object> measured = file_size(nb::getattr(logfile, "filepath"));
    nb::object attrs = nb::getattr(logfile, "attrs");
    nb::object begin = kelvo::as_int(attrs["begin"]);
    attrs["size"] = measured ? nb::object(*measured - begin) : nb::object(nb::int_(-1));
}

bool less_than(nb::handle self, nb::handle other) {
    return nb::getattr(self, "starttime") < nb::getattr(other, "starttime");
}

nb::object generate_simple_elt_dom(nb::handle self, nb::handle parent, nb::str child) {
    nb::object text = kelvo::value_text(self, nb::getattr(self, child));
    nb::object element = kelvo::import_attr("xml.etree.ElementTree", "SubElement")(parent, child);
    nb::setattr(element, "text", text);
    return element;
}

// The element's own XML text, rendered into a scratch element.
nb::object to_xml(nb::handle self) {
    nb::object etree = nb::module_::import_("xml.etree.ElementTree");
    nb::object holder = etree.attr("Element")("holder");
    self.attr("generate_dom")(holder);
    // Joined once at the end: adding texts one by one would copy the text
    // so far at each child.
    nb::object tostring = etree.attr("tostring");
    nb::list texts;
    for (nb::handle child : holder) texts.append(tostring(child, nb::arg("encoding") = "unicode"));
    return nb::str("").attr("join")(texts);
}

// The accessors, timing and log-file operations, and the generic rendering.
void add_operations(kelvo::ClassBuilder &node) {
    node.method("get_children", &kelvo::own_children)
        .method("set_parent", &set_parent, nb::arg("parent").none())
        .method("get_unicode_attrs", &get_unicode_attrs)
        .method("generate_simple_elt_dom", &generate_simple_elt_dom, nb::arg("parent").none(),
                nb::arg("child").none())
        .method("to_xml", &to_xml)
        .method("_get_type_as_str", &type_as_str)
        .method("ctx_name", &ctx_name)
        .method("__repr__", &printable)
        .method("start", &start)
        .method("stop", &stop)
        .method("get_logging_mode", &get_logging_mode)
        .method("start_logfile", &start_logfile, nb::arg("filepath").none())
        .method("stop_logfile", &stop_logfile)
        .method("get_logfilepath", &get_logfilepath)
        .method("__lt__", &less_than, nb::arg("other").none());
    kelvo::with_generic_renderer(node);
}

}  // namespace

// Module KelvoNode: the class KelvoNode with its class-level defaults, the
// accessors, timing and log-file operations, and the generic rendering.
KELVO_MODULE(kelvonode, m) {
    globals.bind(m);
    m.attr("get_time") = kelvo::shared_global("get_time");
    m.attr("get_file_size") = kelvo::shared_global("get_file_size");
    m.attr("LoggingMode") = kelvo::shared_global("LoggingMode");

    // Elements are made by object's own constructor: a subclass sets its
    // fields itself, and these class-level defaults stand until it does.
    nb::object cls = kelvo::define_element(
        m,
        {.name = "KelvoNode",
         .doc = "Base of every report element.",
         .rows = {kelvo::class_default("date_format", nb::str("%Y-%m-%dT%H:%M:%S")),
                  kelvo::class_default("NO_VALUE", nb::str("NA")),
                  kelvo::class_default("NO_TAG", nb::str("notag")),
                  kelvo::class_default("tag", nb::str("notag")),
                  kelvo::class_default("attrs", nb::none()),
                  kelvo::class_default("_isstarted", nb::bool_(false)),
                  kelvo::class_default("_isstopped", nb::bool_(false)),
                  kelvo::class_default("_parent", nb::none())},
         .bases = nb::make_tuple(kelvo::import_attr("builtins", "object")),
         .constructs = false},
        &add_operations);
    kelvo::add_method_descriptors(cls, field_readers);
    kelvo::publish_base(m, cls);
    m.def("report_text", &kelvo::report_text, nb::arg("element"),
          "The element rendered as an indented XML document.");
}