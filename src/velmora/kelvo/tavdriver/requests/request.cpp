// The shared steps of every request: logging, checked C API results, the
// request struct read through its row, the client's current context and
// stack, and the hand-over of invalid requests.
#include "requests/request.h"

#include "kelvo/debug_records.h"
#include "kelvo/held.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace tavdriver {

void log_at(nb::handle driver, const char *level, nb::handle message) {
    nb::getattr(driver, "_log").attr(level)(kelvo::logged_text(message));
}

void log_debug(nb::handle driver, nb::handle message) {
    log_debug(driver, std::vector<nb::object>{nb::borrow(message)});
}

void log_debug(nb::handle driver, const std::vector<nb::object> &messages) {
    // Kept for the process: its Python objects must not be freed after the interpreter.
    static kelvo::DebugRecords *records = new kelvo::DebugRecords(kModule);
    nb::object log = nb::getattr(driver, "_log");
    if (!log.is(records->logger())) {
        for (const nb::object &message : messages) log_at(driver, "debug", message);
        return;
    }
    std::vector<kelvo::DebugMessage> made;
    made.reserve(messages.size());
    for (const nb::object &message : messages)
        made.push_back(kelvo::DebugMessage{kelvo::logged_text(message)});
    records->debug(std::span<const kelvo::DebugMessage>(made));
}

nb::str percent_format(nb::handle format, nb::handle values) {
    return nb::borrow<nb::str>(checked(PyUnicode_Format(format.ptr(), values.ptr())));
}

nb::object checked(PyObject *result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

nb::dict request_struct(nb::handle kwargs) {
    if (!PyDict_Check(kwargs.ptr()))
        throw nb::type_error(("a request takes one struct of named values, not " +
                              nb::cast<std::string>(kelvo::bare_type_name(kwargs)))
                                 .c_str());
    return nb::borrow<nb::dict>(kelvo::struct_copy(kwargs));
}

nb::list list_field(nb::handle owner, const char *name) {
    nb::object value = nb::getattr(owner, name);
    if (!PyList_Check(value.ptr()))
        throw nb::type_error((std::string("the field '") + name + "' of " +
                              nb::cast<std::string>(kelvo::bare_type_name(owner)) +
                              " must be a list, not " +
                              nb::cast<std::string>(kelvo::bare_type_name(value)))
                                 .c_str());
    return nb::borrow<nb::list>(value);
}

bool is_a(nb::handle value, const char *cls) {
    int result = PyObject_IsInstance(value.ptr(), globals(cls).ptr());
    if (result < 0) throw nb::python_error();
    return result == 1;
}

const char *takes_name(Takes takes) {
    switch (takes) {
    case Takes::struct_: return "struct";
    case Takes::optional_struct: return "optional struct";
    case Takes::ignored_struct: return "ignored struct";
    case Takes::plain: return "plain";
    }
    throw std::logic_error("no name for how a request takes its values");
}

const Inner kResultShape = {.keys = {element_key("value", kResult, true),
                                     element_key("mode", kResult)}};

Key result_key(bool checked, const char *required_with) {
    Key key = element_key("result", kCoreTrialOutcome);
    key.checked = checked;
    key.required_with = required_with;
    key.inner = &kResultShape;
    return key;
}

std::vector<Key> keys(std::vector<Key> first, const std::vector<Key> &then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

std::vector<Key> keys(std::vector<Key> first, const std::vector<Key> &then,
                      const std::vector<Key> &last) {
    return keys(keys(std::move(first), then), last);
}

namespace {

nb::object type_of(nb::handle value) { return nb::borrow((PyObject *)Py_TYPE(value.ptr())); }

// The keys each request asked for while recording was on (declared or not), by request name.
std::map<std::string, std::set<std::string>> *key_reads = nullptr;

// The member of a checked key: its name, mandatory flag and type, which
// the members' argument table checks.
kelvo::Member check_member(const Key &key) {
    return {.name = key.name,
            .arg = {.kinds = nb::borrow(check_kinds(key)), .required = key.required}};
}

// A kind that an element declares: its type, held for the process, and its name.
struct DeclaredKind {
    nb::handle type;
    std::string name;
};

// The kinds that elements declare, by element class and key, read at load.
std::map<std::pair<const Declarer *, std::string>, DeclaredKind> &declared_kinds() {
    static std::map<std::pair<const Declarer *, std::string>, DeclaredKind> kinds;
    return kinds;
}

const DeclaredKind &declared_kind(const Key &key) {
    auto found = declared_kinds().find({key.declared_by, key.name});
    if (found == declared_kinds().end())
        throw std::logic_error(std::string("the kind of the key '") + key.name +
                               "' is read from " + key.declared_by->cls + " at load, not before");
    return found->second;
}

// Whether the constructor of `cls` takes a parameter named `name`: one of
// its `__init__`'s after the instance. Read from `__init__`, since CPython
// 3.13's inspect fails on the class itself when `__init__` is native.
bool constructor_takes(nb::handle cls, const char *name) {
    nb::object signature = kelvo::import_attr("inspect", "signature")(nb::getattr(cls, "__init__"));
    PyObject *names = PySequence_List(signature.attr("parameters").ptr());
    if (!names) throw nb::python_error();
    nb::list parameters = nb::steal<nb::list>(names);
    nb::str wanted(name);
    for (size_t i = 1; i < parameters.size(); ++i)
        if (parameters[i].equal(wanted)) return true;
    return false;
}

// The kinds that `element` declares for `name` (see Declarer); a logic error
// when its constructor takes no parameter of that name.
nb::object element_kinds(const Declarer &element, const char *name) {
    nb::object cls = kelvo::shared_global(element.cls);
    switch (element.from) {
    case Declarer::From::args_table: return kelvo::declared_kinds(cls, name, element.table);
    case Declarer::From::new_field: return type_of(nb::getattr(cls(), name));
    case Declarer::From::parameter: break;
    }
    if (!constructor_takes(cls, name))
        throw std::logic_error(std::string("the constructor of ") + element.cls +
                               " takes no parameter '" + name + "'");
    return nb::borrow(kelvo::any_kind());
}

// The kind that `element` declares for `name`, which the request `request`
// takes: a single type.
DeclaredKind read_declared_kind(const Declarer &element, const char *name, const char *request) {
    nb::object kinds = element_kinds(element, name);
    if (!PyType_Check(kinds.ptr()))
        throw std::logic_error(std::string(element.cls) + " declares the key '" + name +
                               "' with several kinds; the request " + request + " takes it of one");
    std::string kind = nb::cast<std::string>(nb::getattr(kinds, "__name__"));
    return {kinds.release(), kind};  // held for the process
}

// Whether the kinds that an element declares take every value of `kind`:
// they take any value, are that kind, or list it.
bool takes_kind(nb::handle declared, nb::handle kind) {
    if (kelvo::accepts_anything(declared) || declared.is(kind)) return true;
    if (!PyList_Check(declared.ptr())) return false;
    for (nb::handle listed : declared)
        if (listed.is(kind)) return true;
    return false;
}

// Fails the load unless `element` declares the key that the request
// `request` gives a kind of its own: one that the element's kinds take, or,
// for a key that its handler reads unchecked, any value.
void check_narrowed_kind(const Declarer &element, const Key &key, const char *request) {
    nb::object kinds = element_kinds(element, key.name);
    if (!key.checked && std::string(key.kind) == "any") return;
    if (!takes_kind(kinds, kelvo::builtin_kind(key.kind)))
        throw std::logic_error(std::string(element.cls) + " declares the key '" + key.name +
                               "' with kinds that do not take " + key.kind +
                               ", which the request " + request + " takes it as");
}

// A read key's type: its name, its test and the words of the error that
// refuses another value.
struct ReadKind {
    const char *name;
    bool (*test)(PyObject *value);
    const char *words;
};
const ReadKind kReadKinds[] = {
    {.name = "str", .test = [](PyObject *v) { return PyUnicode_Check(v) != 0; }, .words = "text"},
    {.name = "int", .test = [](PyObject *v) { return PyIndex_Check(v) != 0; },
     .words = "a whole number"},
    {.name = "number", .test = [](PyObject *v) { return PyNumber_Check(v) != 0; },
     .words = "a number"},
    {.name = "list", .test = [](PyObject *v) { return PyList_Check(v) != 0; }, .words = "a list"},
};

}  // namespace

const char *kind_of(const Key &key) { return key.kind ? key.kind : declared_kind(key).name.c_str(); }

nb::handle check_kinds(const Key &key) {
    return key.kind ? kelvo::builtin_kind(key.kind) : declared_kind(key).type;
}

namespace {

// Reads the kinds that elements declare for `keys` and the keys inside them,
// which the request `request` takes.
void read_declared_kinds(const std::vector<Key> &keys, const char *request) {
    for (const Key &declared : keys) {
        if (declared.inner) read_declared_kinds(declared.inner->keys, request);
        if (!declared.declared_by) continue;
        if (declared.kind)
            check_narrowed_kind(*declared.declared_by, declared, request);
        else if (!declared_kinds().count({declared.declared_by, declared.name}))
            declared_kinds().emplace(std::pair{declared.declared_by, std::string(declared.name)},
                                     read_declared_kind(*declared.declared_by, declared.name,
                                                        request));
    }
}

}  // namespace

void RequestRow::check_declared_kinds() const { read_declared_kinds(keys, name); }

const char *RequestRow::element_id_key() const {
    for (const Key &declared : keys)
        if (declared.element_id) return declared.name;
    throw std::logic_error(std::string("the request ") + name + " declares no element id key");
}

const Key &RequestRow::key(const char *wanted) const {
    if (key_reads) (*key_reads)[name].insert(wanted);  // declared or not, so that a test sees it
    for (const Key &declared : keys)
        if (std::strcmp(declared.name, wanted) == 0) return declared;
    throw std::logic_error(std::string("the request ") + name + " reads the key '" + wanted +
                           "', which its row does not declare");
}

const kelvo::Members &RequestRow::checks() const {
    if (!checks_) {
        std::vector<kelvo::Member> members;
        for (const Key &declared : keys)
            if (declared.checked) members.push_back(check_member(declared));
        const kelvo::Members &made = kelvo::kept_members(std::move(members), globals.scope());
        if (!checks_) checks_ = &made;
    }
    return *checks_;
}

nb::object RequestRow::shown_keys() const {
    if (std::none_of(keys.begin(), keys.end(), [](const Key &k) { return k.secret; }))
        return nb::object();
    nb::list shown;
    for (const Key &declared : keys)
        if (!declared.secret) shown.append(nb::str(declared.name));
    return shown;
}

nb::object record_key_reads(bool on) {
    static std::map<std::string, std::set<std::string>> recorded;
    nb::dict reads;
    for (const auto &[request, names] : recorded) {
        nb::list list;
        for (const std::string &name : names) list.append(nb::str(name.c_str(), name.size()));
        reads[nb::str(request.c_str(), request.size())] = list;
    }
    recorded.clear();
    key_reads = on ? &recorded : nullptr;
    return reads;
}

Request::Request(nb::handle driver, nb::handle kwargs, const RequestRow &row)
    : driver_(driver), row_(row),
      fields_(row.takes == Takes::optional_struct && kwargs.is_none() ? nb::dict()
                                                                      : request_struct(kwargs)) {
    for (const Key &declared : row.keys)
        if (declared.fills && !fields_.contains(declared.name))
            put(fields_, declared.name, nb::str(declared.fills));
    row.checks().check_keys(fields_);
    if (row.others_kind) check_others();
    require_unchecked();
    if (row.needs.registered) current();
}

// The keys that the row requires without checking them must be present all the same.
void Request::require_unchecked() const {
    for (const Key &declared : row_.keys)
        if (declared.required && !declared.checked) (*this)[declared.name];
}

nb::object Request::element_id() const {
    const char *name = row_.element_id_key();
    nb::object id = (*this)[name];
    kelvo::require_text(id, name);
    return id;
}

namespace {

bool declares(const RequestRow &row, const char *name) {
    return std::any_of(row.keys.begin(), row.keys.end(),
                       [name](const Key &key) { return std::strcmp(key.name, name) == 0; });
}

}  // namespace

// Every key that the row does not declare holds a value of the row's
// `others_kind`. isinstance may run Python code (a `__class__` property)
// that changes the struct.
void Request::check_others() const {
    nb::handle kind = kelvo::builtin_kind(row_.others_kind);
    for (auto [name, value] : kelvo::DictWalk(fields_)) {
        if (nb::isinstance(value, kind) || !PyUnicode_Check(name.ptr())) continue;
        const char *text = PyUnicode_AsUTF8(name.ptr());
        if (!text) throw nb::python_error();
        if (!declares(row_, text))
            kelvo::raise_error(kelvo::shared_global("TypeMismatchError")(kind, type_of(value), name));
    }
}

nb::object Request::value_of(const char *name) const {
    return kelvo::kwarg(fields_, row_.key(name).name);
}

nb::dict Request::given_values() const {
    nb::dict values;
    for (const Key &declared : row_.keys) {
        bool identity = std::any_of(kIdentity.begin(), kIdentity.end(), [&](const Key &key) {
            return std::strcmp(key.name, declared.name) == 0;
        });
        nb::object value = identity ? nb::object() : value_of(declared.name);
        if (value.is_valid()) values[declared.name] = value;
    }
    return values;
}

nb::object Request::operator[](const char *name) const {
    nb::object value = value_of(name);
    if (!value.is_valid())
        throw nb::key_error((std::string("the request struct has no '") + name + "'").c_str());
    return value;
}

namespace {

// "outer.inner", the name by which a refused inner value is told.
std::string inner_name(const char *outer, const char *inner) {
    return std::string(outer) + "." + inner;
}

// The inner keys of a dict value: an absent required one, or a present one
// (not nil) of another type, fails as the checks fail for a struct's own keys.
void check_inner_keys(const Key &outer, nb::handle mapping) {
    for (const Key &inner : outer.inner->keys) {
        nb::object value = kelvo::kwarg(mapping, inner.name);
        std::string name = inner_name(outer.name, inner.name);
        if (!value.is_valid()) {
            if (inner.required) kelvo::raise_error(kelvo::shared_global("MissingArgError")(name));
            continue;
        }
        nb::handle kind = check_kinds(inner);
        if (!value.is_none() && !nb::isinstance(value, kind))
            kelvo::raise_error(kelvo::shared_global("TypeMismatchError")(kind, type_of(value), name));
    }
}

// Each item of a list of pairs: a two-item array of texts.
void check_pairs(const Key &outer, nb::handle items) {
    const std::vector<Key> &parts = outer.inner->keys;
    std::string shape = std::string("[") + parts[0].name + ", " + parts[1].name + "] pair";
    Py_ssize_t index = 0;
    for (nb::handle item : items) {
        std::string name = std::string(outer.name) + "[" + std::to_string(index++) + "]";
        bool array = PyList_Check(item.ptr()) || PyTuple_Check(item.ptr());
        if (!array || nb::len(item) != 2)
            throw nb::type_error(
                (name + " must be a " + shape + ", not " +
                 (array ? std::to_string(nb::len(item)) + " items"
                        : nb::cast<std::string>(kelvo::bare_type_name(item))))
                    .c_str());
        for (size_t part = 0; part < 2; ++part)
            if (!PyUnicode_Check(item[part].ptr()))
                throw nb::type_error((name + " " + parts[part].name + " must be text, not " +
                                      nb::cast<std::string>(kelvo::bare_type_name(item[part])))
                                         .c_str());
    }
}

// The value's inner shape, when its key declares one and it has the key's type.
void check_inner(const Key &key, nb::handle value) {
    if (!key.inner) return;
    if (key.inner->pairs && PyList_Check(value.ptr())) check_pairs(key, value);
    if (!key.inner->pairs && PyDict_Check(value.ptr())) check_inner_keys(key, value);
}

}  // namespace

nb::object Request::typed(const char *name) const {
    nb::object value = value_of(name);
    const Key &key = row_.key(name);
    const char *kind = kind_of(key);
    if (!value.is_valid() || std::strcmp(kind, "any") == 0) return value;
    if (std::strcmp(kind, "dict") == 0) {
        kelvo::require_mapping(value, name);
        check_inner(key, value);
        return value;
    }
    for (const ReadKind &read : kReadKinds) {
        if (std::strcmp(read.name, kind) != 0) continue;
        if (!read.test(value.ptr()))
            throw nb::type_error((std::string("'") + name + "' must be " + read.words + ", not " +
                                  nb::cast<std::string>(kelvo::bare_type_name(value)))
                                     .c_str());
        check_inner(key, value);
        return value;
    }
    throw std::logic_error(std::string("no read kind is named ") + kind);
}

nb::object Request::needed_typed(const char *name) const {
    (*this)[name];
    return typed(name);
}

namespace {

// The key's `absent` value; nil when it has none.
nb::object absent_value(const Key &key) {
    if (auto text = std::get_if<const char *>(&key.absent)) return nb::str(*text);
    if (auto number = std::get_if<long>(&key.absent)) return nb::int_(*number);
    return nb::none();
}

}  // namespace

nb::object Request::value(const char *name) const {
    nb::object given = typed(name);
    return given.is_valid() ? given : absent_value(row_.key(name));
}

nb::object Request::take(const char *name) {
    const Key &key = row_.key(name);
    return fields_.attr("pop")(key.name, absent_value(key));
}

namespace {

// Whether the computed default of `key` stands for `given` (null: absent).
bool default_applies(const Key &key, nb::handle given) {
    if (!key.computed) return false;
    return !given.is_valid() || (key.computed->when_empty && !kelvo::truthy(given));
}

}  // namespace

nb::object Request::or_default(const char *name) {
    const Key &key = row_.key(name);
    nb::object given = value_of(name);
    return default_applies(key, given) ? key.computed->value(*this) : given;
}

nb::object Request::take_or_default(const char *name) {
    const Key &key = row_.key(name);
    nb::object given = value_of(name);
    nb::object taken = take(name);
    return default_applies(key, given) ? key.computed->value(*this) : taken;
}

void Request::fill_default(const char *name) {
    for (const Key &key : row_.keys)
        if (std::strcmp(key.name, name) == 0 && key.computed && !has(name))
            put(fields_, name, key.computed->value(*this));
}

void Request::put(nb::handle dict, const char *name, nb::handle value) {
    if (PyDict_SetItemString(dict.ptr(), name, value.ptr()) < 0) throw nb::python_error();
    out_of_reach_.withdraw(dict);
}

namespace {

bool is_struct_container(PyObject *value) { return PyDict_Check(value) || PyList_Check(value); }

// The dicts and lists of a request's copy of its struct, at every depth,
// that the collector tracks, each once. Reading them runs no Python code.
std::vector<nb::object> tracked_containers(nb::handle copy) {
    std::vector<nb::object> found;
    std::unordered_set<PyObject *> met;
    std::vector<PyObject *> pending{copy.ptr()};
    while (!pending.empty()) {
        PyObject *container = pending.back();
        pending.pop_back();
        if (!is_struct_container(container) || !PyObject_GC_IsTracked(container) ||
            !met.insert(container).second)
            continue;
        found.push_back(nb::borrow(container));
        if (PyDict_Check(container)) {
            PyObject *key, *value;
            Py_ssize_t position = 0;
            while (PyDict_Next(container, &position, &key, &value)) pending.push_back(value);
        } else {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(container); ++i)
                pending.push_back(PyList_GET_ITEM(container, i));
        }
    }
    return found;
}

}  // namespace

// All are found before any is withdrawn: a failure withdraws none.
Request::OutOfCollectorReach::OutOfCollectorReach(nb::handle copy)
    : withdrawn_(tracked_containers(copy)) {
    for (const nb::object &container : withdrawn_) PyObject_GC_UnTrack(container.ptr());
}

Request::OutOfCollectorReach::~OutOfCollectorReach() {
    for (const nb::object &container : withdrawn_)
        if (!PyObject_GC_IsTracked(container.ptr())) PyObject_GC_Track(container.ptr());
}

void Request::OutOfCollectorReach::withdraw(nb::handle container) {
    if (!PyObject_GC_IsTracked(container.ptr())) return;
    withdrawn_.push_back(nb::borrow(container));  // before, so that the end hands it back
    PyObject_GC_UnTrack(container.ptr());
}

nb::object Request::current() const {
    if (!current_.is_valid()) current_ = current_context(driver_, (*this)["clienthost"], (*this)["pid"]);
    return current_;
}

bool Request::in_needed_context(nb::handle ctx) const {
    const Needs &needs = row_.needs;
    for (const char *cls : needs.classes)
        if (is_a(ctx, cls)) return true;
    return needs.field && kelvo::has_field(ctx, needs.field);
}

nb::object Request::tested_context() {
    if (!row_.needs.tested) return current();
    if (!tested_.is_valid()) tested_ = row_.needs.tested->find(*this);
    return tested_;
}

void Request::check_current() const {
    const char *use = row_.needs.current_for;
    if (use && current().is_none())
        throw nb::value_error(
            (std::string("the client has no current context to ") + use).c_str());
}

nb::object Request::refused_context() {
    const Needs &needs = row_.needs;
    bool tested_here = needs.refusal == Refusal::invalid_operation ||
                       needs.refusal == Refusal::invalid_request || needs.refusal == Refusal::nil;
    if (!tested_here) return nb::object();
    nb::object ctx = tested_context();
    if (in_needed_context(ctx)) return nb::object();
    if (needs.refusal == Refusal::nil) return nb::none();
    if (needs.refusal == Refusal::invalid_request) return invalid(*needs.invalid, nb::dict());
    return invalid_operation(ctx, needs.operation);
}

void Request::push(nb::handle element) const {
    current_.reset();
    driver_.attr("_push_context")(element, (*this)["clienthost"], (*this)["pid"]);
}

void Request::pop() const {
    current_.reset();
    driver_.attr("_pop_context")((*this)["clienthost"], (*this)["pid"]);
}

nb::object hand_over_invalid(nb::handle driver, const InvalidType &type, nb::handle clienthost,
                             nb::handle pid, nb::dict details) {
    details["request_type"] = type.name;
    details["clienthost"] = clienthost;
    details["pid"] = pid;
    return kelvo::call_named(nb::getattr(driver, "_handle_invalid_request"), details);
}

nb::object Request::invalid(const InvalidType &type, nb::dict details) const {
    return hand_over_invalid(driver_, type, (*this)["clienthost"], (*this)["pid"], details);
}

nb::object Request::invalid_operation(nb::handle cur, const char *operation) const {
    nb::dict details;
    details["cur_ctx"] = cur;
    details["operation"] = operation;
    return invalid(kInvalidOperation, details);
}

nb::object Request::invalid_start(nb::handle cur, const char *received) const {
    nb::dict details;
    details["cur_ctx"] = cur;
    details["received_ctx"] = globals(received);
    return invalid(kInvalidStartRequest, details);
}

nb::object Request::invalid_stop(nb::handle cur, nb::handle received) const {
    nb::dict details;
    details["cur_ctx"] = cur;
    details["received_ctx"] = received;
    return invalid(kInvalidStopRequest, details);
}

}  // namespace tavdriver
