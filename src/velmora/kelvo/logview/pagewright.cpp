// pagewright: renders a testsuite's HTML log view page through the package's template.
#include "kelvo/contexts.h"

namespace nb = nanobind;

namespace {

kelvo::ModuleGlobals globals;

const char *const kTemplate = "log_view_template.html";

// A fresh environment per page: the template is read anew on every call.
// Autoescaping keeps names and log texts of the report from becoming markup.
nb::object page_template() {
    nb::object jinja2 = globals("jinja2");
    nb::object loader = jinja2.attr("PackageLoader")("velmora.kelvo.logview", "templates");
    nb::object environment =
        jinja2.attr("Environment")(nb::arg("loader") = loader, nb::arg("autoescape") = true);
    return environment.attr("get_template")(kTemplate);
}

nb::object generate_html(nb::handle context) {
    nb::dict page_info;
    page_info["context"] = context;
    return page_template().attr("render")(page_info);
}

}  // namespace

// Module pagewright: binds jinja2 and defines generate_html(context).
NB_MODULE(pagewright, m) {
    globals.bind(m);
    m.attr("jinja2") = nb::module_::import_("jinja2");
    m.def("generate_html", &generate_html, nb::arg("context").none(),
          "The log view page of the testsuite `context`, as text.");
}
