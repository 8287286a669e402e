// SourceStore: the source-control information of a test script's checkout,
// its root and its repository.
#include "kelvo/element.h"

using kelvo::optional;

// Module sourcestore: the class SourceStore (generic shape, set_args checking
// root and repository as text).
NB_MODULE(sourcestore, m) {
    nanobind::handle text = kelvo::builtin_kind("str");
    kelvo::define_element(
        m, "The source-control root and repository of a test script.",
        {"SourceStore",
         "velmora.kelvo.testscriptinitinfo.script.sourcestore",
         "sourcestore",
         {{"root", kelvo::empty_text()}, {"repository", kelvo::empty_text()}},
         kelvo::Takes::keywords,
         kelvo::table({optional("root", text), optional("repository", text)})});
}
