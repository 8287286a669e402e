// Batched calls: system.multicall, in the standard library's form. Each call
// of the batch goes through the server's dispatch one by one, as a call of
// its own would, and a call that fails or is malformed is answered by its
// fault struct in its place, while the others run.
#include "serving/serving.h"

#include "kelvo/held.h"

#include <utility>

namespace tavdriver {

namespace {

const char *const kMulticall = "system.multicall";

// The pending Python error `type` with the text `format % values`, raised.
[[noreturn]] void refuse(PyObject *type, const char *format, nb::handle values) {
    PyErr_SetObject(type, percent_format(format, values).ptr());
    throw nb::python_error();
}

nb::object kind_name(nb::handle value) { return nb::getattr(value.type(), "__name__"); }

// The method name and the parameters of one call of the batch.
std::pair<nb::object, nb::object> call_of(nb::handle call) {
    if (!PyDict_Check(call.ptr()))
        refuse(PyExc_TypeError, "a call of system.multicall is a struct, not %s",
               nb::make_tuple(kind_name(call)));
    nb::object name = kelvo::dict_item(call, kelvo::interned("methodName"));
    nb::object params = kelvo::dict_item(call, kelvo::interned("params"));
    if (!name.is_valid() || !PyUnicode_Check(name.ptr()))
        refuse(PyExc_TypeError, "a call of system.multicall names its method as the string "
                                "methodName", nb::make_tuple());
    if (!params.is_valid() || !(PyList_Check(params.ptr()) || PyTuple_Check(params.ptr())))
        refuse(PyExc_TypeError, "a call of system.multicall gives its values as the array params",
               nb::make_tuple());
    if (nb::str(kMulticall).equal(name))
        refuse(PyExc_ValueError, "system.multicall cannot be called inside system.multicall",
               nb::make_tuple());
    return {name, params};
}

// The fault struct that answers a call in place of its result.
nb::dict fault_struct(nb::handle fault) {
    nb::dict answer;
    answer["faultCode"] = kelvo::field(fault, "faultCode");
    answer["faultString"] = kelvo::field(fault, "faultString");
    return answer;
}

// [result] of one call, or its fault struct: the fault raised, else the
// generic fault of the error.
nb::object answer_of(nb::handle server, nb::handle call) {
    try {
        auto [name, params] = call_of(call);
        nb::list answer;
        answer.append(kelvo::field(server, "_dispatch")(name, params));
        return answer;
    } catch (nb::python_error &error) {
        return fault_struct(error.matches(fault_class())
                                ? nb::borrow(error.value())
                                : generic_fault(error.type(), error.value()));
    }
}

}  // namespace

nb::list system_multicall(nb::handle server, nb::handle calls) {
    if (!PyList_Check(calls.ptr()) && !PyTuple_Check(calls.ptr()))
        refuse(PyExc_TypeError, "system.multicall takes an array of calls, not %s",
               nb::make_tuple(kind_name(calls)));
    nb::list answers;
    for (nb::handle call : kelvo::held_iteration(calls)) answers.append(answer_of(server, call));
    return answers;
}

}  // namespace tavdriver
