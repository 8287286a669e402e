// One request being served: the row that declares it, its struct read only
// through the row, its client and the shared steps of every request
// (current context, invalid-request handling).
#pragma once

#include "driver.h"
#include "requests/invalid.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tavdriver {

struct Key;
class Request;

// A default that a request works out when a key is absent (or, with
// `when_empty`, given empty): `value` computes it, and `words` say what it is
// in the help, so the help and the handler read the same declaration.
struct Computed {
    const char *words;
    nb::object (*value)(Request &request);
    bool when_empty = false;
};

// An element class that declares a key's kind, by its name
// (kelvo::shared_global knows where it lives): in its `args_table`, the kind
// that its set_args takes, or in the table of one of its adders' keys, the
// kind that the adder checks; for a key that the driver writes straight into the
// field of that name, the kind of the value that a new element holds there;
// or, for a key that the driver hands to the element's constructor as the
// parameter of that name, which its signature names, any value, kept as it
// came (a request narrows it).
struct Declarer {
    enum class From { args_table, new_field, parameter };
    const char *cls;
    From from = From::args_table;
    const char *table = "args_table";  // the class attribute that holds the table
};

// The shape inside a dict or list key: a dict's own keys, or for a list
// (`pairs`) the two texts of each item, a [first, second] pair.
struct Inner {
    std::vector<Key> keys;
    bool pairs = false;
};

// A key of a request's struct as the request's row declares it.
struct Key {
    const char *name;
    // Checked keys: the type that the checks accept ("str", "dict", "bool",
    // "list", "int"). Read keys: the type the handler takes, "any" for every
    // value ("str", "int", "number", "dict", "list"; see Request::typed).
    // Null for a key whose kind `declared_by` declares (see kind_of).
    const char *kind = "str";
    bool required = false;
    bool checked = true;          // the request checks it before its handler runs; else only read
    const char *fills = nullptr;  // the text that an absent key takes before the checks
    // What the request takes for an absent key where it works it out
    // (Request::or_default); the help shows its words.
    const Computed *computed = nullptr;
    // The value that the handler takes for an absent key (Request::take,
    // Request::value), a text or a whole number; the help shows it.
    std::variant<std::monostate, const char *, long> absent = {};
    bool secret = false;          // the log record hides its value
    // Required only when the caller's current context has this field (the
    // handler asks for the key then); else optional.
    const char *required_with = nullptr;
    // The shape inside the value, which Request::typed checks, naming a
    // refused inner value by the key and its inner name ("result.value").
    const Inner *inner = nullptr;
    // The id of the element that a start makes, which its container finds it
    // by: a present nil is refused too, as any other value that is not text
    // (the checks let nil pass); the start road tests it after the context.
    bool element_id = false;
    // The element class that takes the key as it came and declares its kind
    // in its `args_table`; the driver reads the kind there at load. With a
    // `kind` too, the request narrows the element's kinds to that one, which
    // they must take (an element that stores any value, a request that
    // takes text); a key read unchecked, of any value, narrows nothing, but
    // its element must declare it all the same.
    const Declarer *declared_by = nullptr;
};
constexpr Key required(const char *name, const char *kind = "str") {
    return {.name = name, .kind = kind, .required = true};
}
constexpr Key optional(const char *name, const char *kind = "str") {
    return {.name = name, .kind = kind};
}
// A checked optional text that an absent key takes as `fills`.
constexpr Key defaulted(const char *name, const char *fills) {
    return {.name = name, .fills = fills};
}
// A key that the handler reads without a check.
constexpr Key read(const char *name, const char *kind = "any",
                   const Computed *computed = nullptr) {
    return {.name = name, .kind = kind, .checked = false, .computed = computed};
}
constexpr Key read_required(const char *name, const char *kind = "any") {
    return {.name = name, .kind = kind, .required = true, .checked = false};
}
// A checked key that `element` takes as it came, of the kind it declares.
constexpr Key element_key(const char *name, const Declarer &element, bool required = false) {
    return {.name = name, .kind = nullptr, .required = required, .declared_by = &element};
}
// The same, checked as `kind`, one of the kinds that `element` declares.
constexpr Key narrowed_key(const char *name, const Declarer &element, const char *kind,
                           bool required = false) {
    return {.name = name, .kind = kind, .required = required, .declared_by = &element};
}
// A checked optional key that `element` declares, which an absent key takes as `fills`.
constexpr Key defaulted(const char *name, const Declarer &element, const char *fills) {
    Key key = element_key(name, element);
    key.fills = fills;
    return key;
}
// `key` optional; with `computed`, the default that the request works out
// when it is absent (Request::or_default).
constexpr Key as_optional(Key key, const Computed *computed = nullptr) {
    key.required = false;
    key.computed = computed;
    return key;
}
// `key` as a handler reads it without a check, of any value; an element's
// key stays its element's, which must still declare it.
constexpr Key read_only(Key key, bool required) {
    key.kind = "any";
    key.required = required;
    key.checked = false;
    return key;
}

// The element classes whose argument tables declare the kinds of request keys
// and the keys that the driver hands values on under.
inline constexpr Declarer kRunInfo = {"RunInfo"};
inline constexpr Declarer kInitInfo = {"InitInfo"};
inline constexpr Declarer kSuiteInitInfo = {"SuiteInitInfo"};
inline constexpr Declarer kTestSuite = {"TestSuite"};
inline constexpr Declarer kSuiteHalt = {"SuiteHalt"};
inline constexpr Declarer kTestScript = {"TestScript"};
inline constexpr Declarer kPlanHook = {"PlanHook"};
inline constexpr Declarer kOrvoTree = {"OrvoTree"};
inline constexpr Declarer kTrialSegment = {"TrialSegment"};
inline constexpr Declarer kSharedPart = {"SharedPart"};
inline constexpr Declarer kTrialStage = {"TrialStage"};
inline constexpr Declarer kCheckpoint = {"Checkpoint"};
inline constexpr Declarer kResult = {"Result"};
inline constexpr Declarer kTavHandler = {"TavHandler"};
inline constexpr Declarer kCustomEntry = {"CustomEntry"};
inline constexpr Declarer kPause = {"Pause"};
inline constexpr Declarer kAbort = {"Abort"};
inline constexpr Declarer kCoreTrialOutcome = {"CoreTrialOutcome"};
// The adders that check the id of the element they make: a testcase's, a subtest's.
inline constexpr Declarer kTestcaseAdder = {"TestScript", Declarer::From::args_table,
                                            "add_testcase_keys"};
inline constexpr Declarer kSubtestAdder = {"TrialOutcome", Declarer::From::args_table,
                                           "add_subtest_keys"};
// The limits, which set_max writes into the fields (set_args takes other kinds).
inline constexpr Declarer kCeilingFields = {"Ceiling", Declarer::From::new_field};
// A handler section's name, which its start hands to the section's constructor.
inline constexpr Declarer kHandlerSectionParameters = {"InfraHandlerSection",
                                                       Declarer::From::parameter};

// The kind of a key: its row's, or the one its element declares (read at
// load by check_declared_kinds, which fails the load when the element does
// not declare it, or declares kinds that do not take the row's).
const char *kind_of(const Key &key);
// The kinds object that a key's checks accept.
nb::handle check_kinds(const Key &key);

// The keys inside a result, as Result declares them: "value" (required) and "mode".
extern const Inner kResultShape;

// The result that a request records on a context, a struct of kResultShape,
// as a testcase declares it (a section and a step declare it alike).
// `checked`: the request checks it before its handler runs; else only read.
Key result_key(bool checked, const char *required_with = nullptr);

// The client's identity, checked: "pid" and "clienthost", required texts. No
// element stores them; every request that takes them names them from here.
inline constexpr Key kPid = required("pid");
inline constexpr Key kClienthost = required("clienthost");
inline const std::vector<Key> kIdentity = {kPid, kClienthost};
// The identity as plain requests read it, host first, without a check.
inline const std::vector<Key> kIdentityRead = {read_only(kClienthost, true),
                                               read_only(kPid, true)};

// The keys `first`, then `then` (and then `last`).
std::vector<Key> keys(std::vector<Key> first, const std::vector<Key> &then);
std::vector<Key> keys(std::vector<Key> first, const std::vector<Key> &then,
                      const std::vector<Key> &last);

// What a request does with the keys its row does not declare, as its help says it.
inline constexpr const char *kOthersIgnored = "Other keys are ignored.";

// How the log wrapper shows a call of the operation: not at all, or the whole
// call with the values of the row's secret keys and of undeclared keys hidden
// when the row has secret keys.
enum class Logged { no, yes };

// Who may call an operation: any client over the wire, or only the local
// owner of the driver (process control, helpers, properties).
enum class Offered { over_wire, locally };

// How the operation receives its values.
enum class Takes {
    struct_,           // one request struct
    optional_struct,   // one request struct, nil or absent meaning an empty one
    ignored_struct,    // one value, which it ignores
    plain,             // plain values by position, named as its keys
};

// How a request takes its values, as the driver tells its clients
// (TavDriver._request_takes): "struct", "optional struct", "ignored struct"
// or "plain".
const char *takes_name(Takes takes);

// What a request does when the caller's current context is not one that its
// row needs.
enum class Refusal {
    none,               // it needs no particular context
    invalid_operation,  // the invalid operation `operation`, before the handler runs
    invalid_request,    // the invalid request of the type `invalid`, before the handler runs
    nil,                // answers nil, before the handler runs
    by_handler,         // its handler refuses it as `otherwise` says
    by_road,            // its kind's start or stop road tests it: an invalid start or stop
};

// The context that a row's needs test when it is not the caller's current
// one: `find` reaches it from the request, and `words` name it in the help.
struct TestedContext {
    const char *words;
    nb::object (*find)(Request &request);
};

// The current context that a request needs, as its help tells it and its
// refusal tests it: an instance of one of `classes`, or an element with the
// field `field`. A context kind's start and stop rows carry what their roads
// test: the parents, with the words of their section test; the tag of the
// context a stop closes; or, for a kind that opens at the top, no context at
// all (`none_open`). A handler that tests the context itself says in
// `otherwise` what another context gets.
struct Needs {
    std::vector<const char *> classes = {};
    const char *field = nullptr;
    Refusal refusal = Refusal::none;
    const char *operation = nullptr;
    const InvalidType *invalid = nullptr;  // for Refusal::invalid_request
    const char *section = nullptr;  // words for the road's section test
    const char *tag = nullptr;      // a stop closes a context of this tag
    bool none_open = false;
    bool closes = false;            // a stop's row: the context it closes
    bool or_inside = false;         // or a context inside one of `classes`, by its parent links
    const TestedContext *tested = nullptr;  // when not the caller's current context
    const char *otherwise = nullptr;  // what another context gets, for Refusal::by_handler
    std::string also = {};          // what else the context decides, in sentences, for the help
    // The caller must have a current context, whatever it is, for what the
    // request does on it ("set a result on"): without one the request fails
    // with ValueError (fault 1) before its handler runs.
    const char *current_for = nullptr;
    // The caller must be a registered client, whatever its context: its
    // current context is looked up once the checks have passed, which refuses
    // an unknown client (UnknownClientError).
    bool registered = false;
};

// A context of one of `classes`; any other is the invalid operation `operation`.
inline Needs operation_in(std::vector<const char *> classes, const char *operation) {
    return {.classes = std::move(classes), .refusal = Refusal::invalid_operation,
            .operation = operation};
}

struct RequestRow;

// Makes the operation of a row.
using Bind = nb::object (*)(const RequestRow &row);

// One row per operation of the TavDriver class: everything about it.
struct RequestRow {
    const char *name;
    Bind handler = nullptr;         // makes its operation; null for the rows of a sub-table,
                                    // whose table makes it
    Logged logged = Logged::no;
    const char *summary = nullptr;  // one line for the help; every public request has one
    Takes takes = Takes::struct_;
    std::vector<Key> keys = {};     // the checked keys in their order of checks, then the read ones
    const char *others_kind = nullptr;  // every other key's value is of this type, checked
    const char *others = nullptr;   // what becomes of other keys, for the help; null: not said
    Needs needs = {};               // see Refusal for who tests it, and when
    Offered offered = Offered::over_wire;
    bool test_management = false;   // exists only with the test-management component
    // Whether the request may change the job, which the journal then keeps;
    // false for a request that only reads the job or writes reports of it.
    bool changes_job = true;

    // The key named `name`; a logic error when the row does not declare it.
    const Key &key(const char *name) const;
    // The name of the key that is the new element's id; a logic error when
    // the row declares none.
    const char *element_id_key() const;
    // The checked keys as rows of members, which validate with the driver
    // module's ParamChecker; made once, at the first request.
    const kelvo::Members &checks() const;
    // The names of the keys that the log record shows, or null when it shows all.
    nb::object shown_keys() const;
    // Reads the kinds that elements declare for the row's keys; a logic
    // error names the key an element does not declare.
    void check_declared_kinds() const;

    mutable const kelvo::Members *checks_ = nullptr;
};

// Adds an operation of the class surface with its row.
using AddOperation = std::function<void(const RequestRow &row, nb::object operation)>;

// Hands an invalid request of the client to the driver's
// _handle_invalid_request: its type, the client's identity and the details
// (the contexts involved, ...); returns what that returns.
nb::object hand_over_invalid(nb::handle driver, const InvalidType &type, nb::handle clienthost,
                             nb::handle pid, nb::dict details);

// isinstance(value, <the class bound in the driver module as `cls`>).
bool is_a(nb::handle value, const char *cls);

// Starts or stops recording which keys each request asks for, declared or not (the accessor's
// record, for the tests); stopping returns {request: [keys]}.
nb::object record_key_reads(bool on);

class Request {
public:
    // The request of `row` on its struct `kwargs`: fills the keys that the
    // row gives a text for, then runs the row's checks in their order, and
    // refuses an unknown client where the row needs a registered one.
    Request(nb::handle driver, nb::handle kwargs, const RequestRow &row);
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    nb::handle driver() const { return driver_; }
    const RequestRow &row() const { return row_; }
    // The whole struct, for the requests that hand it on.
    nb::dict &fields() { return fields_; }
    // The value of a key that the request needs, present in the struct.
    nb::object operator[](const char *name) const;
    // The value of a key, or a null object when the struct does not hold it.
    nb::object value_of(const char *name) const;
    // value_of(name), refused with an error that names the key when it is not of
    // the key's declared type, or the key and an inner name when a value
    // inside it does not have the key's declared inner shape.
    nb::object typed(const char *name) const;
    // (*this)[name], refused the same way.
    nb::object needed_typed(const char *name) const;
    // typed(name), or the key's `absent` value when the struct does not hold it.
    nb::object value(const char *name) const;
    // value_of(name), removed from the struct; when absent, the key's `absent`
    // value, else nil.
    nb::object take(const char *name);
    // value_of(name), or the key's computed default where that applies to what
    // the struct holds; a null object when absent without one.
    nb::object or_default(const char *name);
    // take(name), or the key's computed default where that applies.
    nb::object take_or_default(const char *name);
    // Puts the computed default of the row's key `name` into the struct when
    // the key is absent and the row declares one; the row may not declare it.
    void fill_default(const char *name);
    // Puts `value` under `name` into `dict`, the struct or a dict inside it,
    // which stays out of the collector's reach.
    void put(nb::handle dict, const char *name, nb::handle value);
    // The value of the row's `element_id` key, refused when it is not text.
    nb::object element_id() const;
    bool has(const char *name) const { return value_of(name).is_valid(); }
    // The values that the struct holds of the row's keys other than the
    // client's identity, by name in row order.
    nb::dict given_values() const;

    // The client's current context, looked up once until a push or pop.
    nb::object current() const;
    // The context that the row's needs test: the one they name, else the
    // caller's current one; found once.
    nb::object tested_context();
    // Whether `ctx` is a context of the row's needs.
    bool in_needed_context(nb::handle ctx) const;
    // Fails the request when its row needs a current context and the caller
    // has none.
    void check_current() const;
    // What the request answers when its current context is not one that its
    // row needs and the row refuses it before the handler; null otherwise.
    nb::object refused_context();
    void push(nb::handle element) const;
    void pop() const;

    // Hands the case to _handle_invalid_request with the client's identity
    // and the given details; returns what it returns.
    nb::object invalid(const InvalidType &type, nb::dict details) const;
    nb::object invalid_operation(nb::handle cur, const char *operation) const;
    nb::object invalid_start(nb::handle cur, const char *received) const;
    nb::object invalid_stop(nb::handle cur, nb::handle received) const;

    // Calls another request of the driver, through its logging wrapper.
    nb::object call(const char *request, nb::handle kwargs) const {
        current_.reset();
        return driver_.attr(request)(kwargs);
    }

private:
    void check_others() const;
    void require_unchecked() const;

    nb::handle driver_;
    const RequestRow &row_;
    nb::dict fields_;
    // The struct is the request's own copy, each dict and list of it at every
    // depth withdrawn from the collector while the request runs, so that
    // Python code that its checks and handlers run (a value's __class__ or
    // __eq__) cannot find them through gc.get_referrers and rewrite a key
    // after its check. CPython hands a dict back to the collector when it
    // gains a value that the collector tracks, so the request puts values
    // into its copy through `put`, which withdraws the dict again. All are
    // handed back at the end (also of a refused request), since a request
    // may store them.
    class OutOfCollectorReach {
    public:
        explicit OutOfCollectorReach(nb::handle copy);
        OutOfCollectorReach(const OutOfCollectorReach &) = delete;
        OutOfCollectorReach &operator=(const OutOfCollectorReach &) = delete;
        ~OutOfCollectorReach();
        // Withdraws `container` again when the collector tracks it.
        void withdraw(nb::handle container);

    private:
        std::vector<nb::object> withdrawn_;
    } out_of_reach_{fields_};
    mutable nb::object current_;
    nb::object tested_;
};

// The operation of `row` that runs `body(request)` on the checked request.
template <typename Body>
nb::object struct_operation(const RequestRow &row, Body body) {
    using Answer = decltype(body(std::declval<Request &>()));
    auto run = [&row, body](nb::handle self, nb::handle kwargs) -> Answer {
        Request request(self, kwargs, row);
        request.check_current();
        if constexpr (std::is_same_v<Answer, nb::object>) {
            if (nb::object refused = request.refused_context(); refused.is_valid()) return refused;
        }
        return body(request);
    };
    if (row.takes == Takes::optional_struct)
        return nb::cpp_function(run, nb::name(row.name), nb::is_method(),
                                nb::arg("kwargs").none() = nb::none());
    return nb::cpp_function(run, nb::name(row.name), nb::is_method(), nb::arg("kwargs").none());
}

// The request `F(request)` of a row.
template <auto F>
nb::object takes_struct(const RequestRow &row) {
    return struct_operation(row, [](Request &request) { return F(request); });
}

// The request of each row of `table` (entries with a `request` row), whose
// body is `body(entry, request)`.
template <typename Table, typename Body>
void add_struct_requests(const AddOperation &add, const Table &table, Body body) {
    for (const auto &entry : table)
        add(entry.request, struct_operation(entry.request, [&entry, body](Request &request) {
                return body(entry, request);
            }));
}

// The request `F(self)` of a row, which ignores its one value.
template <auto F>
nb::object ignores_struct(const RequestRow &row) {
    return nb::cpp_function([](nb::handle self, nb::handle) { return F(self); },
                            nb::name(row.name), nb::is_method(), nb::arg("kwargs").none());
}

// A parameter name given as a template argument.
template <size_t N>
struct ParamName {
    constexpr ParamName(const char (&text)[N]) { std::copy_n(text, N, this->text); }
    char text[N];
};

// The method `F` whose parameters after self are named `Names`, each taking nil.
template <auto F, ParamName... Names>
nb::object method(const RequestRow &row) {
    return nb::cpp_function(F, nb::name(row.name), nb::is_method(),
                            nb::arg(Names.text).none()...);
}

// The number of parameters of a function.
template <typename Function>
struct Arity;
template <typename Result, typename... Params>
struct Arity<Result (*)(Params...)> {
    static constexpr size_t value = sizeof...(Params);
};

template <auto F, size_t... Index>
nb::object plain_method(const RequestRow &row, std::index_sequence<Index...>) {
    return nb::cpp_function(F, nb::name(row.name), nb::is_method(),
                            nb::arg(row.keys[Index].name).none()...);
}

// The plain request `F`, whose parameters after self are named by its row's
// keys in their order, each taking nil.
template <auto F>
nb::object plain(const RequestRow &row) {
    constexpr size_t count = Arity<decltype(F)>::value - 1;
    if (row.keys.size() != count)
        throw std::logic_error(std::string("the plain request ") + row.name +
                               " takes other values than its row's keys");
    return plain_method<F>(row, std::make_index_sequence<count>());
}

// The property of the getter `Get` and, when given, the setter `Set`.
template <auto Get, auto Set = nullptr>
nb::object property_of(const RequestRow &) {
    nb::object property = kelvo::import_attr("builtins", "property");
    nb::object getter = nb::cpp_function(Get, nb::is_method());
    if constexpr (Set == nullptr)
        return property(getter);
    else
        return property(getter, nb::cpp_function(Set, nb::is_method(), nb::arg("value").none()));
}

}  // namespace tavdriver
