// Implementation of the context-element helpers declared in contexts.h.
#include "kelvo/contexts.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvo {

bool is_listed(nb::handle list, nb::handle value) {
    int r = PySequence_Contains(list.ptr(), value.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object valid_kind(nb::handle element, nb::handle kind, const char *otherwise) {
    if (is_listed(nb::getattr(element, "valid_section_tags"), kind)) return nb::borrow(kind);
    return nb::borrow(interned(otherwise));
}

nb::object xref_file(nb::handle element) {
    return nb::getattr(field(element, "xref"), "file");
}

void bind_context_imports(nb::module_ &scope) {
    bind_globals(scope,
                 {"get_time", "KelvoNode", "ParamChecker", "RunInfo", "Result", "LogFile", "XRef"});
}

void require_mapping(nb::handle value, const char *name) {
    if (!PyDict_Check(value.ptr())) raise_mismatch(builtin_kind("dict"), value, name);
}

void require_text(nb::handle value, const char *name) {
    if (!PyUnicode_Check(value.ptr())) raise_mismatch(builtin_kind("str"), value, name);
}

nb::object call_named(nb::handle callable, nb::handle mapping) {
    // Named values come from a mapping only; anything else would be read as
    // one by the C API.
    if (!PyDict_Check(mapping.ptr()))
        throw nb::type_error(("named values must come in a mapping, not " +
                              nb::cast<std::string>(bare_type_name(mapping)))
                                 .c_str());
    nb::tuple no_args;
    PyObject *result = PyObject_Call(callable.ptr(), no_args.ptr(), mapping.ptr());
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

namespace {

bool is_empty(nb::handle mapping) {
    return !mapping.is_valid() || (PyDict_Check(mapping.ptr()) && PyDict_GET_SIZE(mapping.ptr()) == 0);
}

// `callable(**mapping)`; an empty mapping (or none) is handed on as no named
// values at all, which the callable receives alike.
void call_with(nb::handle callable, nb::handle mapping) {
    if (!is_empty(mapping)) {
        call_named(callable, mapping);
        return;
    }
    PyObject *result = PyObject_CallNoArgs(callable.ptr());
    if (!result) throw nb::python_error();
    Py_DECREF(result);
}

}  // namespace

void hand_on(nb::handle target, nb::handle mapping) {
    if (!is_empty(mapping)) {
        call_named(field(target, "set_args"), mapping);
        return;
    }
    // Looked up and called as one method call: no bound method is made.
    PyObject *result = PyObject_CallMethodNoArgs(target.ptr(), interned("set_args").ptr());
    if (!result) throw nb::python_error();
    Py_DECREF(result);
}

void check_hand_on(nb::handle target, nb::handle mapping, const char *name) {
    require_mapping(mapping, name);
    nb::object check = nb::getattr(target, interned("check_args"), nb::none());
    if (!check.is_none())
        call_with(check, mapping);
    else
        hand_on(import_attr("copy", "deepcopy")(target), mapping);
}

void store_description(nb::handle extra, nb::handle value) {
    extra["description"] = nb::bool_(value) ? nb::borrow(value) : nb::object(nb::str(""));
}

nb::object extra_entry_property(const char *key) {
    return read_only_property(key, [key](nb::handle element) -> nb::object {
        try {
            nb::object extra = field(element, "extra");
            // A plain dict is read without raising for a missing key: the
            // property is read for every section a report writes.
            if (PyDict_CheckExact(extra.ptr())) {
                PyObject *value = PyDict_GetItemString(extra.ptr(), key);
                return value ? nb::borrow(value) : nb::object(nb::str(""));
            }
            return extra[key];
        } catch (nb::python_error &) {
            return nb::str("");
        }
    });
}

nb::object first_match(nb::handle items, nb::handle value, nb::object (*key)(nb::handle)) {
    for (nb::handle item : items) {
        int equal = PyObject_RichCompareBool(key(item).ptr(), value.ptr(), Py_EQ);
        if (equal < 0) throw nb::python_error();
        if (equal) return nb::borrow(item);
    }
    return nb::none();
}

bool last_is_stopped(nb::handle items) {
    Py_ssize_t count = PySequence_Size(items.ptr());
    if (count < 0) throw nb::python_error();
    if (count == 0) return true;
    return truthy(items[count - 1].attr("isstopped")());
}

namespace {

// The keys that a new step needs, "id" and "name", both given, of the kinds
// that the step class declares; made for a module at the first step that its
// container adds, since the step module's own class holds steps too, and
// kept for the process. Nothing is held while the declaration is read, which
// can run Python code.
const Members &step_keys(const Members *&kept, const ModuleGlobals &globals) {
    if (!kept) {
        const Members &made = kept_members(
            requiring(keys_of(globals("TrialStage"), {"id", "name"}), {"id", "name"}),
            globals.scope());
        if (!kept) kept = &made;
    }
    return *kept;
}

nb::object step_id(nb::handle step) { return nb::getattr(step, "id"); }

nb::object add_trialstage(nb::handle container, const ModuleGlobals &globals,
                          const Members &keys, nb::kwargs fields) {
    CallFields call(fields);
    keys.check_keys(call.dict());
    nb::object step = globals.make("TrialStage");
    hand_on(step, call.handed());
    field(container, "trialstages").attr("append")(step);
    return step;
}

}  // namespace

nb::object get_trialstage(nb::handle container, nb::handle tsid) {
    return first_match(field(container, "trialstages"), tsid, &step_id);
}

ClassBuilder &with_trialstages(ClassBuilder &builder, const ModuleGlobals &globals) {
    auto *keys = new const Members *(nullptr);  // the module's step keys, kept for the process
    return builder
        .method("add_trialstage",
                [&globals, keys](nb::handle self, nb::kwargs fields) {
                    return add_trialstage(self, globals, step_keys(*keys, globals), fields);
                },
                nb::arg("fields"))
        .method("get_trialstage", &get_trialstage, nb::arg("tsid").none());
}

nb::str keyed_form(const char *kind,
                   std::initializer_list<std::pair<const char *, nb::handle>> entries) {
    nb::list pieces;
    pieces.append(nb::str(kind));
    const char *opening = "(";
    for (const auto &[key, value] : entries) {
        pieces.append(nb::str((std::string(opening) + key + "='").c_str()));
        pieces.append(nb::str(value));
        pieces.append(nb::str("'"));
        opening = ", ";
    }
    pieces.append(nb::str(")"));
    return nb::borrow<nb::str>(nb::str("").attr("join")(pieces));
}

namespace {

// The sub-struct (the engine's copy) is checked against what the field
// holds, by that target's own setter; the change hands the copy to it. A
// target whose class runs its set_args from rows is checked once: the check
// returns its plan, which the change makes.
nb::object check_sub_struct(nb::handle self, const char *name, nb::handle value, nb::handle) {
    require_mapping(value, name);
    nb::object target = field(self, name);
    if (nb::object plan = planned(target, value); plan.is_valid()) return plan;
    check_hand_on(target, value, name);
    return target;
}

void apply_sub_struct(nb::handle, const char *, nb::handle value, nb::handle checked) {
    if (is_plan(checked))
        checked();
    else
        hand_on(checked, value);
}

// The description goes into the given `extra`, which set_args stores first,
// else into the element's.
nb::object check_description(nb::handle self, const char *, nb::handle, nb::handle fields) {
    nb::object extra = kwarg(fields, "extra");
    if (!extra.is_valid()) return target_field(self, "extra", Holds::dict);
    require_mapping(extra, "extra");
    return extra;
}

void apply_description(nb::handle, const char *, nb::handle value, nb::handle extra) {
    store_description(extra, value);
}

}  // namespace

Arg sub_struct(nb::handle kinds) {
    return {.kinds = kinds.is_valid() ? nb::borrow(kinds) : nb::object(),
            .check = &check_sub_struct,
            .apply = &apply_sub_struct,
            .nested = true};
}

Arg whole_request() {
    return {.check = &check_sub_struct, .apply = &apply_sub_struct, .nested = true, .whole = true};
}

Arg description_in_extra(nb::handle kinds) {
    return {.kinds = nb::borrow(kinds), .check = &check_description, .apply = &apply_description};
}

nb::object declared_kinds(nb::handle owner, const char *name, const char *table) {
    nb::str key(name);
    for (nb::handle row : nb::getattr(owner, table))
        if (nb::len(row) >= 3 && row[0].equal(key)) {
            nb::object kinds = row[2];
            if (!PyList_Check(kinds.ptr())) return kinds;
            // A list of kinds is read as it stands at load, not shared with the owner.
            nb::list copy;
            for (nb::handle kind : kinds) copy.append(kind);
            return copy;
        }
    throw std::logic_error(nb::cast<std::string>(nb::getattr(owner, "__qualname__")) +
                           " declares no request key '" + name + "' in its " + table);
}

nb::object xref_kinds() { return declared_kinds(shared_global("InitInfo"), "xref"); }

std::vector<Member> keys_of(nb::handle owner, std::span<const char *const> names) {
    std::vector<Member> rows;
    for (const char *name : names)
        rows.push_back({.name = name, .arg = type_checked(declared_kinds(owner, name))});
    return rows;
}

std::vector<Member> requiring(std::vector<Member> rows, std::initializer_list<const char *> names) {
    for (Member &row : rows)
        for (const char *name : names)
            if (std::strcmp(row.name, name) == 0) row.arg.required = true;
    return rows;
}

namespace {

bool same_but_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

}  // namespace

std::vector<Member> every_key_of(nb::handle owner, const char *spelling, const char *skipped) {
    declared_kinds(owner, spelling);  // fails the load when the owner does not declare it
    std::vector<const char *> names;
    // A tuple of its own, each row held while it is read.
    nb::tuple table(nb::getattr(owner, "args_table"));
    for (nb::handle row : table) {
        std::string name = nb::cast<std::string>(nb::tuple(row)[0]);
        if ((same_but_case(name, spelling) && name != spelling) ||
            (skipped && name == skipped))
            continue;
        // The interned text lives for the process, as a row's name must.
        const char *kept = PyUnicode_AsUTF8(interned(name.c_str()).ptr());
        if (!kept) throw nb::python_error();
        names.push_back(kept);
    }
    return keys_of(owner, names);
}

std::vector<Member> joined(std::initializer_list<std::vector<Member>> parts) {
    std::vector<Member> rows;
    for (const std::vector<Member> &part : parts) rows.insert(rows.end(), part.begin(), part.end());
    return rows;
}

}  // namespace kelvo
