// Clean phase elements: the clean phase of a testsuite (Clean) and its init
// info (CleanInit) with the clean script and its arguments.
#include "kelvo/contexts.h"

namespace nb = nanobind;

namespace {

kelvo::ModuleGlobals globals;

nb::handle cleaninit_table() {
    static nb::handle table = [] {
        nb::handle text = kelvo::builtin_kind("str");
        return kelvo::table({kelvo::optional("script", text), kelvo::optional("pargs", text)})
            .release();
    }();
    return table;
}

// The phase's fields after its tag, in their order: the order of the XML
// children, times first; `runtime` is set from the two times once they are.
const kelvo::FieldRows *clean_fields;

const kelvo::FieldRows &make_clean_fields() {
    return kelvo::kept_rows({
        kelvo::stamped("starttime", globals),
        kelvo::stamped("stoptime", globals),
        kelvo::fixed("runtime", nb::none()),
        kelvo::made_by("initinfo", kelvo::new_element(globals, "CleanInit")),
        kelvo::made_by("runinfo", kelvo::new_element(globals, "RunInfo")),
        kelvo::made_by("result", kelvo::new_element(globals, "Result")),
    });
}

void init_clean(nb::handle self, nb::handle tag) {
    kelvo::set_field(self, "tag", tag);
    kelvo::start_fields(self, *clean_fields);
    kelvo::set_runtime(self);
}

}  // namespace

// Module clean: imports infra, binds KelvoNode, ParamChecker, Script,
// RunInfo, get_time and Result, and defines the classes Clean (constructor) and
// CleanInit (constructor, set_args). Both render by the generic rules.
NB_MODULE(clean, m) {
    globals.bind(m);
    kelvo::bind_imports(m, "velmora.kelvo.toplevel.kelvonode", {"KelvoNode"});
    kelvo::bind_imports(m, "velmora.kelvo.utils.paramchecker", {"ParamChecker"});
    kelvo::bind_imports(m, "velmora.kelvo.testscriptinitinfo.script", {"Script"});
    kelvo::bind_imports(m, "velmora.kelvo.runinfo", {"RunInfo"});
    kelvo::bind_imports(m, "velmora.utils.utils", {"get_time"});
    kelvo::bind_imports(m, "velmora.kelvo.testscript.result", {"Result"});
    clean_fields = &make_clean_fields();
    nb::module_::import_("velmora.kelvo.infra");  // the leaf elements load with the phase
    nb::object node = m.attr("KelvoNode");

    kelvo::with_constructor<&init_clean>(
        kelvo::ClassBuilder("Clean", "velmora.kelvo.clean", node)
            .attr("__doc__",
                  nb::str("The clean phase of a testsuite, run before the job execution."))
            .build(m),
        {{"tag", nb::borrow(kelvo::interned("clean"))}});
    // Its constructor ignores keyword arguments; the arguments come before the
    // script in the XML, and a script text given to set_args replaces the
    // Script element.
    kelvo::ElementClass init_spec = {"CleanInit",
                                     "velmora.kelvo.clean",
                                     "initinfo",
                                     {{"pargs", kelvo::empty_text(), false},
                                      {"script", kelvo::new_element(globals, "Script"), false}},
                                     kelvo::Takes::keywords,
                                     nb::borrow(cleaninit_table())};
    kelvo::ClassBuilder init_builder = kelvo::element_class(init_spec);
    init_builder.attr("__doc__", nb::str("Init info of the clean phase: its script and arguments."));
    kelvo::build_element(init_builder, m, init_spec);
}
