// CoreTrialOutcome: the common base of testcases and subtests.
#include "testmembers.h"

#include <optional>

namespace nb = nanobind;

namespace {

const char *const kModule = "velmora.kelvo.testscript.coretrialoutcome";

kelvo::ModuleGlobals globals;

// The keys of add_trialsegment, made at module load: the section's id, then
// the keys that name it and refer to it, checked as the init information
// declares them for a test.
const kelvo::Members *trialsegment_keys;

// Every value is upper-cased before any is stored, so a value that is no
// text leaves the fields as they were.
void set_raskelextra(nb::handle self, nb::kwargs fields) {
    nb::dict upper;
    kelvo::for_each_entry(fields, [&upper](nb::handle name, nb::handle value) {
        upper[name] = value.attr("upper")();
        return true;
    });
    nb::object stored = nb::getattr(self, "raskelextra");
    if (stored.is_none() || nb::len(stored) == 0) {
        stored = nb::dict();
        kelvo::set_field(self, "raskelextra", stored);
    }
    stored.attr("update")(upper);
}

nb::object log_file(nb::handle self) {
    return nb::getattr(nb::getattr(self, "initinfo"), "logfile");
}

// The log file is measured in single-file mode only: with a file per
// testcase, each test's part is its whole file.
bool measures_log_file(nb::handle self) {
    return self.attr("get_logging_mode")().equal(globals("LoggingMode").attr("SingleFile"));
}

// A test's log file that cannot be measured is worth a warning.
std::optional<nb::object> file_size(nb::handle path) {
    return kelvo::log_file_size(globals("get_file_size"), path, kModule);
}

// A file that cannot be measured gives the base element's begin, 0.
void start_logfile(nb::handle self, nb::handle filepath) {
    nb::object logfile = log_file(self);
    bool measured = measures_log_file(self);
    nb::setattr(logfile, "filepath", filepath);
    if (measured)
        nb::getattr(logfile, "attrs")["begin"] = file_size(filepath).value_or(nb::int_(0));
}

// A file that cannot be measured gives the size -1, whatever begin.
void stop_logfile(nb::handle self) {
    nb::object logfile = log_file(self);
    if (!measures_log_file(self)) return;
    nb::object attrs = nb::getattr(logfile, "attrs");
    nb::object begin = kelvo::as_int(attrs["begin"]);
    std::optional<nb::object> size = file_size(nb::getattr(logfile, "filepath"));
    attrs["size"] = size ? nb::object(*size - begin) : nb::object(nb::int_(-1));
}

nb::object add_trialsegment(nb::handle self, nb::kwargs fields) {
    kelvo::CallFields call(fields);
    trialsegment_keys->check_keys(call.dict());
    nb::object section = globals("TrialSegment")(kelvo::kwarg(call.dict(), "sectionid"));
    kelvo::hand_on(section, call.handed());
    kelvo::field(self, "sections").attr("append")(section);
    return section;
}

nb::object section_name(nb::handle section) { return nb::getattr(section, "name"); }

nb::object get_trialsegment(nb::handle self, nb::handle id) {
    return kelvo::first_match(kelvo::field(self, "sections"), id, &section_name);
}

bool is_last_trialsegment_closed(nb::handle self) {
    return kelvo::last_is_stopped(kelvo::field(self, "sections"));
}

// The handler kinds an element holds, each with the field that lists them,
// are the class attribute `_handler_lists`; testcases hold more kinds than
// subtests.
nb::object get_infrahandler(nb::handle self, nb::handle tag, nb::handle name) {
    nb::handle type((PyObject *)Py_TYPE(self.ptr()));
    nb::object found = nb::none();
    kelvo::for_each_entry(nb::getattr(type, "_handler_lists"), [&](nb::handle kind, nb::handle field) {
        if (!kind.equal(tag)) return true;
        found = kelvo::first_match(nb::getattr(self, field), name, &section_name);
        return false;
    });
    return found;
}

nb::object test_id(nb::handle self) {
    return nb::getattr(nb::getattr(nb::getattr(self, "initinfo"), "id"), "attrs")["name"];
}

// The text form "<label>(id=<test id>)" of the classes with a `_label`
// (testcases, subtests); the base itself prints its bare class name.
nb::str outcome_repr(nb::handle self) {
    nb::handle cls((PyObject *)Py_TYPE(self.ptr()));
    nb::object label = nb::getattr(cls, "_label", nb::none());
    if (label.is_none()) return nb::str(self.attr("_get_type_as_str")());
    return nb::str(nb::str(label) + nb::str("(id=") + nb::str(test_id(self)) + nb::str(")"));
}

nb::object initinfo_field(nb::handle self, const char *name) {
    return nb::getattr(nb::getattr(self, "initinfo"), name);
}

nb::object outcome_name(nb::handle self) { return initinfo_field(self, "name"); }
nb::object description(nb::handle self) { return initinfo_field(self, "description"); }
nb::object path(nb::handle self) { return kelvo::xref_file(nb::getattr(self, "initinfo")); }
nb::object module_name(nb::handle) { return nb::str(""); }

}  // namespace

// Module coretrialoutcome: binds get_time, InitInfo, RunInfo, LoggingMode,
// get_file_size, KelvoNode, ParamChecker, log_it, Result and TrialSegment,
// and defines the class CoreTrialOutcome (constructor, set_raskelextra,
// start_logfile, stop_logfile, set_args, the section container, the
// handler-section lookup, and for its subclasses the test id, text form and
// the properties name, description, path and module).
KELVO_MODULE(coretrialoutcome, m) {
    kelvo::bind_globals(m, globals,
                        {"get_time", "InitInfo", "RunInfo", "LoggingMode", "get_file_size",
                         "KelvoNode", "ParamChecker", "log_it", "Result", "TrialSegment"});

    trialsegment_keys = &kelvo::kept_members(
        kelvo::joined({{kelvo::id_key("sectionid")},
                       kelvo::keys_of(m.attr("InitInfo"), {"name", "xref", "id"})}),
        m);
    std::vector<kelvo::Member> rows = testmembers::rows(globals);
    nb::object handler_lists = testmembers::handler_lists(rows);
    // Its set_args checks everything that can fail before anything changes
    // (see testmembers.h).
    kelvo::define_element(
        m,
        {.name = "CoreTrialOutcome",
         .doc = "The common base of testcases and subtests.",
         .rows = std::move(rows),
         .setter = kelvo::Setter::plain,
         .bases = nb::make_tuple(m.attr("KelvoNode")),
         .children_in_subclasses = true},
        [&](kelvo::ClassBuilder &cls) {
            cls.attr("_handler_lists", handler_lists)
                .method("set_raskelextra", &set_raskelextra, nb::arg("fields"))
                .method("start_logfile", &start_logfile, nb::arg("filepath").none())
                .method("stop_logfile", &stop_logfile)
                .method("get_trialsegment", &get_trialsegment, nb::arg("id").none())
                .method("is_last_trialsegment_closed", &is_last_trialsegment_closed)
                .method("add_trialsegment", &add_trialsegment, nb::arg("fields"))
                .logged_method("get_infrahandler", &get_infrahandler, nb::arg("tag").none(),
                               nb::arg("name").none())
                .method("_identify", &testmembers::identify, nb::arg("test_id").none(),
                        nb::arg("choice"))
                .method("_test_id", &test_id)
                .method("__repr__", &outcome_repr)
                .attr("name", kelvo::read_only_property("name", &outcome_name))
                .attr("description", kelvo::read_only_property("description", &description))
                .attr("path", kelvo::read_only_property("path", &path))
                .attr("module", kelvo::read_only_property("module", &module_name));
        });
}
