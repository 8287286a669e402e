// Implementation of the shared helpers declared in support.h.
#include "kelvo/support.h"

#include "kelvo/held.h"
#include "kelvo/xmlchars.h"

#include <algorithm>
#include <cstring>

#include <stdexcept>
#include <unordered_map>
#include <string>
#include <string_view>

namespace kelvo {

nb::object import_attr(const char *module, const char *attr) {
    return nb::module_::import_(module).attr(attr);
}

namespace {

// Where each class or function that modules share lives.
struct Home {
    const char *name;
    const char *module;
};

const Home kHomes[] = {
    {"get_time", "velmora.utils.utils"},
    {"datetime", "datetime"},
    {"KelvoNode", "velmora.kelvo.toplevel.kelvonode"},
    {"log_it", "velmora.kelvo.toplevel.decorators"},
    {"ParamChecker", "velmora.kelvo.utils.paramchecker"},
    {"InvalidOptionError", "velmora.kelvo.exceptions.kelvo_faults"},
    {"TypeMismatchError", "velmora.kelvo.exceptions.support_faults"},
    {"MissingArgError", "velmora.kelvo.exceptions.support_faults"},
    {"LoggingMode", "velmora.kelvo"},
    {"get_file_size", "velmora.kelvo.utils"},
    {"get_file_name", "velmora.kelvo.utils"},
    {"RunInfo", "velmora.kelvo.runinfo"},
    {"InitInfo", "velmora.kelvo.initinfo"},
    {"Id", "velmora.kelvo.initinfo.id"},
    {"Script", "velmora.kelvo.testscriptinitinfo.script"},
    {"TestSuite", "velmora.kelvo.testsuite"},
    {"SuiteHalt", "velmora.kelvo.testsuite.suitehalt"},
    {"Summary", "velmora.kelvo.results.summary"},
    {"ResultCounter", "velmora.results.counter"},
    {"LogFile", "velmora.kelvo.infra"},
    {"XRef", "velmora.kelvo.infra"},
    {"Image", "velmora.kelvo.infra"},
    {"Checkpoint", "velmora.kelvo.infra"},
    {"Pause", "velmora.kelvo.infra"},
    {"CustomEntry", "velmora.kelvo.runinfo.customentry"},
    {"Abort", "velmora.kelvo.runinfo.abort"},
    {"Result", "velmora.kelvo.testscript.result"},
    {"CoreTrialOutcome", "velmora.kelvo.testscript.coretrialoutcome"},
    {"ChildTrialOutcome", "velmora.kelvo.testscript.childtrialoutcome"},
    {"TrialSegment", "velmora.kelvo.testscript.trialsegment"},
    {"SharedPart", "velmora.kelvo.testscript.sharedpart"},
    {"TrialStage", "velmora.kelvo.testscript.trialstage"},
    {"TrialOutcome", "velmora.kelvo.testscript.trialoutcome"},
    {"TestScript", "velmora.kelvo.testscript"},
    {"BatchRun", "velmora.kelvo.testsuite.batchrun"},
    {"Clean", "velmora.kelvo.clean"},
    {"InfraHandlerSection", "velmora.kelvo.handlers"},
    {"TavHandler", "velmora.kelvo.handlers"},
    {"PlanHook", "velmora.kelvo.testscriptinitinfo.planhook"},
    {"Kelvo", "velmora.kelvo.toplevel.kelvo_root"},
    {"print_block", "velmora.kelvo.utils"},
    {"generate_html", "velmora.kelvo.logview.pagewright"},
    {"InvalidOperationError", "velmora.kelvo.exceptions.kelvo_faults"},
    {"UnknownClientError", "velmora.kelvo.exceptions.kelvo_faults"},
    {"UnknownParentClientError", "velmora.kelvo.exceptions.kelvo_faults"},
    {"ServerNotStarted", "velmora.kelvo.exceptions.kelvo_faults"},
    {"TestscriptNotFound", "velmora.kelvo.exceptions.kelvo_faults"},
    {"TestcaseNotFound", "velmora.kelvo.exceptions.kelvo_faults"},
    {"SubTestNotFound", "velmora.kelvo.exceptions.kelvo_faults"},
    {"KelvoFaultCodes", "velmora.kelvo.exceptions.kelvo_faults"},
    {"timedelta", "datetime"},
    {"SimpleXMLRPCRequestHandler", "xmlrpc.server"},
    {"SimpleXMLRPCServer", "xmlrpc.server"},
    {"SuiteInitInfo", "velmora.kelvo.tsinitinfo"},
    {"OrvoTree", "velmora.kelvo.tsinitinfo.orvotree"},
    {"Ceiling", "velmora.kelvo.tsinitinfo.params.ceiling"},
};

const char *home_of(const char *name) {
    for (const Home &home : kHomes)
        if (std::strcmp(home.name, name) == 0) return home.module;
    throw std::logic_error(std::string("no home is declared for the global ") + name);
}

}  // namespace

nb::object shared_global(const char *name) { return import_attr(home_of(name), name); }

void ModuleGlobals::bind(nb::module_ &scope) {
    // Never released: the module lives as long as anything that reads it.
    scope_ = nb::handle(scope).inc_ref();
}

nb::object ModuleGlobals::operator()(const char *name) const {
    if (!scope_.is_valid())
        throw std::logic_error("module globals read before the module bound them");
    return nb::getattr(scope_, interned(name));
}

nb::handle interned(const char *name) {
    // The str last made for each address answers first, once its text is
    // found the same as the name's: a literal keeps its address and its text,
    // and a name read from a buffer that now holds other text gets the str of
    // that text. The interpreter's own interning hands out one str per text.
    // A small table by address holds the addresses asked for last, in front
    // of the map of them all: a hot path asks for the same few names.
    struct Made {
        PyObject *text;
        const char *utf8;  // the str's own UTF-8, which lives as long as it
    };
    struct Recent {
        const char *name;
        Made made;
    };
    static Recent recent[256];
    Recent &slot = recent[(uintptr_t(name) * 0x9E3779B97F4A7C15ull) >> 56];
    if (slot.name == name && std::strcmp(slot.made.utf8, name) == 0) return slot.made.text;
    static std::unordered_map<const char *, Made> by_address;
    auto found = by_address.find(name);
    if (found == by_address.end() || std::strcmp(found->second.utf8, name) != 0) {
        PyObject *text = PyUnicode_InternFromString(name);  // kept for the process
        if (!text) throw nb::python_error();
        const char *utf8 = PyUnicode_AsUTF8(text);
        if (!utf8) throw nb::python_error();
        found = by_address.insert_or_assign(name, Made{text, utf8}).first;
    }
    slot = {name, found->second};
    return found->second.text;
}

void refuse_subinterpreter(const char *name) {
    // This binary's nanobind state, as the main interpreter's load set it.
    static nb::detail::nb_internals *main_state = nullptr;
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) {
        if (!main_state) main_state = nb::detail::internals;
        return;
    }
    // The load that nanobind began here pointed the binary's state at this
    // interpreter's, which ends with it: the main interpreter's comes back.
    if (main_state) nb::detail::internals = main_state;
    throw std::runtime_error(std::string(name) +
                             ": velmora.kelvo loads in the main interpreter only, not in a "
                             "subinterpreter");
}

bool hand_back_loaded(nb::handle loaded, nb::handle module) {
    if (!loaded.is_valid()) return false;
    // The import machinery takes the module from sys.modules once its body
    // has run, so the entry put there now is what the import returns.
    import_attr("sys", "modules")[nb::getattr(module, "__name__")] = loaded;
    return true;
}

nb::handle own_function(const char *module, const char *name) {
    nb::object function = import_attr(module, name);
    bool genuine = nb::str(module).equal(nb::getattr(function, "__module__", nb::none())) &&
                   nb::str(name).equal(nb::getattr(function, "__qualname__", nb::none()));
    return genuine ? function.release() : nb::handle();
}

ClassBuilder::ClassBuilder(const char *name, const char *module, nb::tuple bases)
    : name_(name), bases_(std::move(bases)) {
    namespace_["__module__"] = module;
    namespace_["__qualname__"] = name;
}

namespace {

PyObject *hand_named_values(PyObject *inner, PyObject *args, PyObject *kwargs) {
    PyObject *named = kwargs ? PyDict_Copy(kwargs) : PyDict_New();
    if (!named) return nullptr;
    PyObject *values[] = {args, named};
    PyObject *result = PyObject_Vectorcall(inner, values, 2, nullptr);
    Py_DECREF(named);
    return result;
}

}  // namespace

nb::object named_values_function(const char *name, nb::handle inner) {
    // Kept for the process, like the classes whose methods they describe.
    auto *definition = new PyMethodDef{strdup(name), (PyCFunction)(void (*)())hand_named_values,
                                       METH_VARARGS | METH_KEYWORDS, nullptr};
    PyObject *function = PyCFunction_New(definition, inner.ptr());
    if (!function) throw nb::python_error();
    return nb::steal(function);
}

nb::handle ClassBuilder::self_of(nb::tuple args) {
    if (args.size() != 1) throw nb::type_error("this method takes named values only");
    return PyTuple_GET_ITEM(args.ptr(), 0);
}

nb::handle first_of(nb::tuple args) {
    if (args.size() == 0) throw nb::type_error("this method needs its instance");
    return PyTuple_GET_ITEM(args.ptr(), 0);
}

nb::tuple rest_of(nb::tuple args) {
    PyObject *rest = PyTuple_GetSlice(args.ptr(), 1, PyTuple_GET_SIZE(args.ptr()));
    if (!rest) throw nb::python_error();
    return nb::steal<nb::tuple>(rest);
}

nb::object take_leading(const char *owner, const Param &leading, nb::tuple args, nb::dict named) {
    nb::kwargs by_name;
    nb::str key(leading.name);
    if (PyObject *given = PyDict_GetItemWithError(named.ptr(), key.ptr())) {
        by_name[key] = nb::borrow(given);
        if (PyDict_DelItem(named.ptr(), key.ptr()) < 0) throw nb::python_error();
    } else if (PyErr_Occurred()) {
        throw nb::python_error();
    }
    nb::args positional = nb::borrow<nb::args>(rest_of(args));
    return bind_arguments(owner, {leading}, positional, by_name)[0];
}

nb::object ClassBuilder::as_method(nb::handle function) {
    PyObject *method = PyInstanceMethod_New(function.ptr());
    if (!method) throw nb::python_error();
    return nb::steal(method);
}

nb::object ClassBuilder::make() const {
    nb::object meta = meta_.is_valid() ? meta_ : import_attr("builtins", "type");
    return meta(name_, bases_, namespace_);
}

nb::object ClassBuilder::build(nb::module_ &scope) {
    nb::object cls = make();
    scope.attr(name_) = cls;
    return cls;
}

std::optional<nb::object> log_file_size(nb::handle get_file_size, nb::handle path,
                                        const char *warn_to) {
    try {
        return get_file_size(path);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        if (warn_to)
            import_attr("logging", "getLogger")(warn_to).attr("warning")(
                "Cannot measure the log file %s: %s", path, error.value());
        return std::nullopt;
    }
}

void raise_error(nb::handle error) {
    PyErr_SetObject((PyObject *)Py_TYPE(error.ptr()), error.ptr());
    throw nb::python_error();
}

void add_method_descriptors(nb::handle cls, PyMethodDef *methods) {
    for (PyMethodDef *method = methods; method->ml_name; ++method) {
        PyObject *descriptor = PyDescr_NewMethod((PyTypeObject *)cls.ptr(), method);
        if (!descriptor) throw nb::python_error();
        nb::setattr(cls, method->ml_name, nb::steal(descriptor));
    }
}

nb::object dict_item(nb::handle mapping, nb::handle key) {
#if PY_VERSION_HEX >= 0x030D0000
    // Tells absence from failure without asking for the thread's error.
    PyObject *value;
    if (PyDict_GetItemRef(mapping.ptr(), key.ptr(), &value) < 0) throw nb::python_error();
    return nb::steal(value);
#else
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(value);
#endif
}


namespace {

// Writes repr(value) as UTF-8 for the values that requests carry (texts,
// integers, None, booleans, and dicts, lists and tuples of them) without a
// Python call per item; any other value is written by its own repr. Like
// repr it counts each level against the recursion limit and writes a
// container met again inside itself as "{...}", "[...]" or "(...)".
class ReprWriter {
public:
    // `shown_levels`: values nested deeper are written as "...". `bounds`:
    // how much of a long text, and of the whole, is written.
    explicit ReprWriter(int shown_levels, const FormBounds &bounds = {})
        : shown_levels_(shown_levels), bounds_(bounds) {}

    // Thrown once the form has reached its bound on the whole.
    struct Full {};

    void write(PyObject *value) {
        if (depth_ == shown_levels_) {
            text += "...";
            return;
        }
        // Deeper levels go to repr itself, which goes on counting from here:
        // the native levels stay few on the C stack.
        if (depth_ == kNativeLevels) return write_repr(value);
        RecursionLevel level(depth_);
        if (!write_cut_text(value)) write_value(value);
        if (text.size() > bounds_.whole) throw Full{};
    }

    std::string text;

private:
    // One level of the interpreter's recursion count, left however the
    // level ends.
    struct RecursionLevel {
        explicit RecursionLevel(int &depth) : depth(depth) {
            if (Py_EnterRecursiveCall(" while getting the repr of an object"))
                throw nb::python_error();
            ++depth;
        }
        ~RecursionLevel() {
            --depth;
            Py_LeaveRecursiveCall();
        }
        int &depth;
        RecursionLevel(const RecursionLevel &) = delete;
        RecursionLevel &operator=(const RecursionLevel &) = delete;
    };

    // A text or bytes value longer than the bound: its first part, then its
    // length; false for any other value.
    bool write_cut_text(PyObject *value) {
        bool is_text = PyUnicode_CheckExact(value);
        if (!is_text && !PyBytes_CheckExact(value)) return false;
        Py_ssize_t length = is_text ? PyUnicode_GET_LENGTH(value) : PyBytes_GET_SIZE(value);
        if (size_t(length) <= bounds_.text) return false;
        Py_ssize_t shown = Py_ssize_t(bounds_.text);
        nb::object part = nb::steal(is_text ? PyUnicode_Substring(value, 0, shown)
                                            : PyBytes_FromStringAndSize(PyBytes_AS_STRING(value), shown));
        if (!part.is_valid()) throw nb::python_error();
        write_value(part.ptr());
        text.append("...(").append(std::to_string(length)).append(is_text ? " characters)" : " bytes)");
        return true;
    }

    void write_value(PyObject *value) {
        if (value == Py_None || value == Py_True || value == Py_False) {
            text += value == Py_None ? "None" : value == Py_True ? "True" : "False";
            return;
        }
        if (PyUnicode_CheckExact(value) && write_plain_text(value)) return;
        if (PyLong_CheckExact(value)) {
            int overflow = 0;
            long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (!overflow) {
                text += std::to_string(number);
                return;
            }
        }
        if (PyDict_CheckExact(value)) return write_container(value, "{...}", &ReprWriter::write_items);
        if (PyList_CheckExact(value) || PyTuple_CheckExact(value))
            return write_container(value, PyList_CheckExact(value) ? "[...]" : "(...)",
                                   &ReprWriter::write_sequence);
        write_repr(value);
    }

    // A text of printable ASCII without quote or backslash: quoted as it is.
    bool write_plain_text(PyObject *value) {
        if (!PyUnicode_IS_ASCII(value)) return false;
        std::string_view chars(static_cast<const char *>(PyUnicode_DATA(value)),
                               size_t(PyUnicode_GET_LENGTH(value)));
        for (char c : chars)
            if (c < 0x20 || c > 0x7e || c == '\'' || c == '\\') return false;
        text.append(1, '\'').append(chars).append(1, '\'');
        return true;
    }

    void write_container(PyObject *value, const char *again, void (ReprWriter::*items)(PyObject *)) {
        int entered = Py_ReprEnter(value);
        if (entered < 0) throw nb::python_error();
        if (entered > 0) {
            text += again;
            return;
        }
        try {
            (this->*items)(value);
        } catch (...) {
            Py_ReprLeave(value);
            throw;
        }
        Py_ReprLeave(value);
    }

    void write_items(PyObject *dict) {
        text += '{';
        PyObject *key, *item;
        Py_ssize_t position = 0;
        for (bool first = true; PyDict_Next(dict, &position, &key, &item); first = false) {
            if (!first) text += ", ";
            nb::object held_key = nb::borrow(key), held_item = nb::borrow(item);
            write(key);
            text += ": ";
            write(item);
        }
        text += '}';
    }

    void write_sequence(PyObject *sequence) {
        bool tuple = PyTuple_CheckExact(sequence);
        text += tuple ? '(' : '[';
        // A list may change while a repr runs Python code: its size is read
        // again before each item, as repr reads it.
        for (Py_ssize_t i = 0; i < Py_SIZE(sequence); ++i) {
            if (i) text += ", ";
            nb::object item = nb::borrow(tuple ? PyTuple_GET_ITEM(sequence, i)
                                               : PyList_GET_ITEM(sequence, i));
            write(item.ptr());
        }
        if (tuple && Py_SIZE(sequence) == 1) text += ',';
        text += tuple ? ')' : ']';
    }

    // A repr may hold lone surrogates: they pass through the UTF-8 text.
    void write_repr(PyObject *value) {
        nb::object repr = nb::repr(value);
        PyObject *bytes = PyUnicode_AsEncodedString(repr.ptr(), "utf-8", "surrogatepass");
        if (!bytes) throw nb::python_error();
        text.append(PyBytes_AS_STRING(bytes), size_t(PyBytes_GET_SIZE(bytes)));
        Py_DECREF(bytes);
    }

    static const int kNativeLevels = 100;
    int shown_levels_;
    FormBounds bounds_;
    int depth_ = 0;
};

}  // namespace

nb::str printable_form(nb::handle value) { return printable_form(value, -1); }

nb::str printable_form(nb::handle value, int shown_levels) {
    return printable_form(value, shown_levels, FormBounds{});
}

nb::str printable_form(nb::handle value, int shown_levels, const FormBounds &bounds) {
    ReprWriter writer(shown_levels, bounds);
    try {
        writer.write(value.ptr());
    } catch (ReprWriter::Full &) {
        // Cut where a character starts, so that the text stays UTF-8.
        size_t end = bounds.whole;
        while (end > 0 && (static_cast<unsigned char>(writer.text[end]) & 0xC0) == 0x80) --end;
        writer.text.resize(end);
        writer.text.append("...(cut at ").append(std::to_string(bounds.whole)).append(" bytes)");
    }
    PyObject *text =
        PyUnicode_DecodeUTF8(writer.text.data(), Py_ssize_t(writer.text.size()), "surrogatepass");
    if (!text) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

nb::str logged_text(nb::handle value) {
    nb::str text = nb::str(value);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    if (size_t(length) <= kLoggedTextChars) return text;
    nb::object shown = nb::steal(PyUnicode_Substring(text.ptr(), 0, Py_ssize_t(kLoggedTextChars)));
    if (!shown.is_valid()) throw nb::python_error();
    std::string rest = "...(" + std::to_string(length) + " characters)";
    return nb::borrow<nb::str>(shown + nb::str(rest.c_str()));
}

nb::str bare_type_name(nb::handle obj) {
    return nb::steal<nb::str>(PyType_GetName(Py_TYPE(obj.ptr())));
}

nb::str with_white_space_references(nb::handle text) {
    static nb::handle table = [] {
        nb::dict references;
        for (char32_t c : {U'\t', U'\n', U'\r'})
            references[nb::int_(static_cast<long>(c))] = white_space_reference(c);
        return references.release();
    }();
    return nb::borrow<nb::str>(text.attr("translate")(table));
}

namespace {

// "1 positional argument", "2 positional arguments".
std::string counted(size_t count, const char *what) {
    return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

// Python's TypeError for a function called with `given` positional values
// besides an instance that `params` leave out (`instance` 1) or hold (0):
// "takes 2 positional arguments but 3 were given", or "takes from 1 to 2 ..."
// when some have fallbacks.
[[noreturn]] void raise_too_many(const std::string &owner, const std::vector<Param> &params,
                                 size_t given, size_t instance) {
    size_t most = params.size() + instance, least = instance;
    for (const Param &param : params) least += !param.fallback.is_valid();
    std::string takes = least == most ? counted(most, "positional argument")
                                      : "from " + std::to_string(least) + " to " +
                                            std::to_string(most) + " positional arguments";
    size_t total = given + instance;
    throw nb::type_error((owner + "() takes " + takes + " but " + std::to_string(total) +
                          (total == 1 ? " was given" : " were given"))
                             .c_str());
}

// Python's TypeError for missing values: "missing 1 required positional
// argument: 'a'", "... arguments: 'a' and 'b'", "'a', 'b', and 'c'".
[[noreturn]] void raise_missing(const std::string &owner, const std::vector<const char *> &names) {
    std::string listed;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) listed += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        listed += std::string("'") + names[i] + "'";
    }
    throw nb::type_error(
        (owner + "() missing " + counted(names.size(), "required positional argument") + ": " +
         listed)
            .c_str());
}

// The index of the parameter that `key` names, as Python compares them
// (a key's own `__eq__` runs); params.size() when none.
size_t parameter_named(const std::vector<Param> &params, nb::handle key) {
    size_t i = 0;
    while (i < params.size() && !nb::str(params[i].name).equal(key)) ++i;
    return i;
}

}  // namespace

std::vector<nb::object> bind_values(const char *owner, const std::vector<Param> &params,
                                    PyObject *const *positional, size_t count,
                                    const NamedValues &named, size_t instance) {
    // In Python's order: the named values are bound before too many
    // positional ones are refused.
    std::vector<nb::object> values(params.size());
    for (size_t i = 0; i < std::min(count, params.size()); ++i)
        values[i] = nb::borrow(positional[i]);
    for (const auto &[key, value] : named) {
        size_t i = parameter_named(params, key);
        if (i == params.size() || values[i].is_valid())
            throw nb::type_error((std::string(owner) +
                                  (i == params.size() ? "() got an unexpected keyword argument '"
                                                      : "() got multiple values for argument '") +
                                  nb::cast<std::string>(nb::str(key)) + "'")
                                     .c_str());
        values[i] = value;
    }
    if (count > params.size()) raise_too_many(owner, params, count, instance);
    std::vector<const char *> missing;
    for (size_t i = 0; i < params.size(); ++i)
        if (!values[i].is_valid() && !params[i].fallback.is_valid()) missing.push_back(params[i].name);
    if (!missing.empty()) raise_missing(owner, missing);
    for (size_t i = 0; i < params.size(); ++i)
        if (!values[i].is_valid()) values[i] = params[i].fallback;
    return values;
}

std::vector<nb::object> bind_arguments(const char *owner, const std::vector<Param> &params,
                                       nb::args args, nb::kwargs kwargs) {
    return bind_values(owner, params, PySequence_Fast_ITEMS(args.ptr()), args.size(),
                       held_items(kwargs));
}

nb::object optional_field(nb::handle obj, nb::handle name) {
    PyObject *value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value);
#else
    int found = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &value);
#endif
    if (found < 0) throw nb::python_error();
    return nb::steal(value);
}

bool has_field(nb::handle obj, const char *name) {
    return optional_field(obj, interned(name)).is_valid();
}

KeySharingDicts::KeySharingDicts(const char *carrier, const char *module)
    : carrier_(ClassBuilder(carrier, module, nb::handle((PyObject *)&PyBaseObject_Type))
                   .make()
                   .release()) {}

namespace {

// True when `made` holds exactly `values` under `keys`.
bool holds_exactly(nb::handle made, std::initializer_list<const char *> keys,
                   std::initializer_list<nb::handle> values) {
    if (!PyDict_CheckExact(made.ptr()) || PyDict_GET_SIZE(made.ptr()) != Py_ssize_t(keys.size()))
        return false;
    const nb::handle *value = values.begin();
    for (const char *key : keys)
        if (PyDict_GetItemWithError(made.ptr(), interned(key).ptr()) != (value++)->ptr())
            return false;
    return true;
}

}  // namespace

nb::dict KeySharingDicts::make(std::initializer_list<const char *> keys,
                               std::initializer_list<nb::handle> values) const {
    // The carrier is made and filled past its class's Python hooks; Python
    // code can still reach the class (object.__subclasses__(), gc) and give
    // it a descriptor that swaps or keeps the carrier's dict. So what comes
    // out is proved to be the carrier's own: once the carrier is gone it
    // holds exactly `values` and nothing but this call refers to it (no dict
    // takes a weak reference). Otherwise a plain dict of its own serves.
    nb::object made;
    {
        PyTypeObject *type = (PyTypeObject *)carrier_.ptr();
        nb::object carrier =
            nb::steal(PyBaseObject_Type.tp_new(type, nb::tuple().ptr(), nullptr));
        if (!carrier.is_valid()) throw nb::python_error();
        const nb::handle *value = values.begin();
        for (const char *key : keys)
            if (PyObject_GenericSetAttr(carrier.ptr(), interned(key).ptr(), (value++)->ptr()) < 0)
                throw nb::python_error();
        made = nb::steal(PyObject_GenericGetDict(carrier.ptr(), nullptr));
        if (!made.is_valid()) throw nb::python_error();
    }
    if (Py_REFCNT(made.ptr()) == 1 && holds_exactly(made, keys, values))
        return nb::borrow<nb::dict>(made);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::dict plain;
    const nb::handle *value = values.begin();
    for (const char *key : keys) plain[interned(key)] = *value++;
    return plain;
}

}  // namespace kelvo
