// Kelvo: the document root of the details report, above the testsuite.
#include "kelvo/contexts.h"
#include "kelvo/xmlwriter.h"

#include <string>
#include <string_view>

namespace nb = nanobind;

namespace {

kelvo::ModuleGlobals globals;

// The report schema's namespace on the schema server.
const char *const kSchemaNamespace = "http://schemas.velmora.example/xml/schema/kelvo";
const char *const kSchemaInstance = "http://www.w3.org/2001/XMLSchema-instance";

nb::dict namespace_attributes() {
    nb::dict nsmap;
    nsmap["xmlns"] = kSchemaNamespace;
    nsmap["xmlns:xsi"] = kSchemaInstance;
    nsmap["xmlns:schemaLocation"] = std::string(kSchemaNamespace) + ".xsd";
    return nsmap;
}

// A fresh copy of NSMAP, in its order, for each tree.
nb::dict root_attributes(nb::handle self) {
    nb::dict attributes;
    if (PyDict_Update(attributes.ptr(), nb::getattr(self, "NSMAP").ptr()) < 0)
        throw nb::python_error();
    return attributes;
}

// The root element and, below it, whatever the testsuite renders.
void render_root(nb::handle self, kelvo_sink *sink) {
    kelvo::emit_start(sink, nb::getattr(self, "tag"), root_attributes(self));
    kelvo::render(nb::getattr(self, "testsuite"), sink);
    kelvo::emit_end(sink);
}

// A fresh ElementTree of the whole report; kept as `_dom_root` once built.
nb::object generate_dom(nb::handle self) {
    nb::object root =
        globals("ElementTree").attr("Element")(nb::getattr(self, "tag"), root_attributes(self));
    nb::getattr(self, "testsuite").attr("generate_dom")(root);
    kelvo::set_field(self, "_dom_root", root);
    return root;
}

nb::object get_dom(nb::handle self) { return nb::getattr(self, "_dom_root"); }

// The tree of the last generate_dom as the indented document in UTF-8, with
// a declaration that names the encoding. Before any tree is built, the native
// writer writes the report elements straight away (what generate_dom would
// build now).
nb::bytes get_dom_as_string(nb::handle self) {
    constexpr std::string_view plain = "<?xml version=\"1.0\" ?>\n";
    constexpr std::string_view named = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    nb::object tree = nb::getattr(self, "_dom_root");
    std::string text = tree.is_none() ? kelvo::report_utf8(self) : kelvo::tree_utf8(tree);
    std::string_view body(text);
    if (body.substr(0, plain.size()) == plain) body.remove_prefix(plain.size());
    // One copy into the bytes object, declaration first.
    PyObject *bytes = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(named.size() + body.size()));
    if (!bytes) throw nb::python_error();
    char *out = PyBytes_AS_STRING(bytes);
    named.copy(out, named.size());
    body.copy(out + named.size(), body.size());
    return nb::steal<nb::bytes>(bytes);
}

nb::object to_xml(nb::handle self) { return nb::getattr(self, "testsuite").attr("xml")(); }

}  // namespace

// Module kelvo_root: binds ElementTree, KelvoNode and TestSuite, and defines
// the class Kelvo (constructor, generate_dom without parent and its native
// rendering, get_dom, get_dom_as_string, to_xml).
KELVO_MODULE(kelvo_root, m) {
    globals.bind(m);
    m.attr("ElementTree") = nb::module_::import_("xml.etree.ElementTree");
    kelvo::bind_globals(m, {"KelvoNode", "TestSuite"});
    // The root's fields, tag first, in their order.
    kelvo::define_element(
        m,
        {.name = "Kelvo",
         .doc = "The document root of the details report.",
         .rows = {kelvo::tag_row("kelvo"),
                  {.name = "testsuite", .make = kelvo::new_element(globals, "TestSuite")},
                  {.name = "NSMAP", .make = &namespace_attributes},
                  {.name = "_dom_root", .make = kelvo::none_value()}}},
        [](kelvo::ClassBuilder &root) {
            root.method("get_dom", &get_dom)
                .method("get_dom_as_string", &get_dom_as_string)
                .method("to_xml", &to_xml);
            kelvo::attach_renderer(
                root, nb::cpp_function(&generate_dom, nb::name("generate_dom"), nb::is_method()),
                [](PyObject *element, kelvo_sink *sink) {
                    return kelvo::call_renderer(&render_root, element, sink);
                });
        });
}
