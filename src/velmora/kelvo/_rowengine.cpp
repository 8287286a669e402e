// Module _rowengine (internal): runs the set_args rows of the Python info
// elements on the element engine (kelvo::Members), as the native elements run
// theirs: the rows compile into members that the declaring class owns; and
// validates the argument tables of Python code as the engine does.
#include "kelvo/element.h"

#include <string>

namespace nb = nanobind;

namespace {

// The members of `element`'s class, with their owner, which the caller holds.
std::pair<const kelvo::Members *, nb::object> members_of(nb::handle element) {
    auto found = kelvo::members_of(element);
    if (!found.first)
        throw nb::type_error(
            (nb::cast<std::string>(kelvo::bare_type_name(element)) + " holds no rows of set_args")
                .c_str());
    return found;
}

// One member from a Python row (name, kinds, planner, whole, plan_at): a key
// whose `planner(element, name, value)` plans its change.
kelvo::Member member(nb::handle row) {
    if (!PyTuple_Check(row.ptr()) || PyTuple_GET_SIZE(row.ptr()) != 5)
        throw nb::type_error("a row of set_args is (name, kinds, planner, whole, plan_at)");
    nb::tuple fields = nb::borrow<nb::tuple>(row);
    nb::object name = fields[0];
    if (!PyUnicode_CheckExact(name.ptr())) throw nb::type_error("a row's name must be a str");
    const char *text = PyUnicode_AsUTF8(name.ptr());
    if (!text) throw nb::python_error();
    nb::object kinds = fields[1];
    return {.name = text,
            .arg = {.kinds = kinds.is_none() ? nb::object() : kinds,
                    .whole = nb::cast<bool>(fields[3]),
                    .planner = fields[2]},
            .plan_at = nb::cast<int>(fields[4]),
            .key = name};
}

// The members of `rows` (in the order of the argument table), owned by the
// capsule returned; they validate with the ParamChecker global of `scope`.
nb::object members(nb::handle rows, nb::handle scope) {
    std::vector<kelvo::Member> compiled;
    for (nb::handle row : nb::tuple(nb::borrow(rows))) compiled.push_back(member(row));
    return kelvo::owned_members(std::move(compiled), scope, kelvo::TableFrom::element);
}

void set_args(nb::handle self, nb::dict fields) {
    auto [rows, owner] = members_of(self);
    rows->set_args(self, fields);
}

void check_args(nb::handle self, nb::dict fields) {
    auto [rows, owner] = members_of(self);
    rows->check_args(self, fields);
}

// The checked plan of target.set_args(**fields), or None when the target's
// class runs no rows.
nb::object planned(nb::handle target, nb::dict fields) {
    nb::object plan = kelvo::planned(target, fields);
    return plan.is_valid() ? plan : nb::none();
}

// checker.validate(table, **fields), as the engine asks it.
void validate(nb::handle checker, nb::handle table, nb::dict fields) {
    kelvo::validate(checker, table, fields);
}

}  // namespace

KELVO_MODULE(_rowengine, m) {
    kelvo::param_checker();  // the package's own checker, taken as it loaded
    m.def("members", &members, nb::arg("rows"), nb::arg("scope"),
          "The members of a class's set_args rows, owned by the capsule returned.");
    m.def("set_args", &set_args, nb::arg("element"), nb::arg("fields"),
          "Checks every given value, then applies them, by the rows of the element's class.");
    m.def("check_args", &check_args, nb::arg("element"), nb::arg("fields"),
          "Raises what set_args would raise for these values; changes nothing.");
    m.def("planned", &planned, nb::arg("target"), nb::arg("fields"),
          "The checked changes of target.set_args(**fields), to be made by calling them; None "
          "when the target's class runs no rows.");
    m.def("validate", &validate, nb::arg("checker"), nb::arg("table"), nb::arg("fields"),
          "checker.validate(table, **fields), as the element engine asks it.");
}
