// OrvoBundle: one package loaded in the automation tree, its name and version.
#include "kelvo/element.h"

using kelvo::optional;

// Module orvobundle: the class OrvoBundle (generic shape, set_args checking
// name and version as text).
NB_MODULE(orvobundle, m) {
    nanobind::handle text = kelvo::builtin_kind("str");
    kelvo::define_element(m, "A package of the automation tree: name and version.",
                          {"OrvoBundle",
                           "velmora.kelvo.tsinitinfo.orvotree.orvobundle",
                           "package",
                           {{"name", kelvo::none_value()}, {"version", kelvo::none_value()}},
                           kelvo::Takes::keywords,
                           kelvo::table({optional("name", text), optional("version", text)})});
}
