// Server faults: XML-RPC faults with fixed codes 100 to 111, each finding
// its own code from its class name in KelvoFaultCodes.
#include "kelvo/support.h"

#include <functional>

namespace nb = nanobind;
using kelvo::Param;

namespace {

const char *const kModule = "velmora.kelvo.exceptions.kelvo_faults";
const char *const kLoopbackHost = "localhost";

kelvo::ModuleGlobals globals;

template <typename... Pieces>
nb::str concat(const Pieces &...pieces) {
    // Starting from an empty text makes a call with no pieces return "", and each piece is
    // converted with str before being added, so concat("Port ", 80) gives "Port 80".
    nb::str result("");
    ((result = nb::str(result + nb::str(pieces))), ...);
    return result;
}

using MessageBuilder = std::function<nb::str(const std::vector<nb::object> &)>;

// One subclass: its name, its parameters with their defaults, and the builder that turns the bound
// argument values, in parameter order, into the default fault text.
struct FaultClass {
    const char *name;
    std::vector<Param> params;  // without the trailing `message`
    MessageBuilder message;
};

// The eleven subclasses in code order 101 to 111.
std::vector<FaultClass> fault_classes() {
    nb::int_ zero(0);
    nb::object none = nb::none();
    return {
        {"TestscriptNotFound", {}, [](auto &) { return nb::str("Test script not found"); }},
        {"TestcaseNotFound",
         {{"tcid", zero}},
         [](auto &a) { return concat("Testcase with ID ", a[0], " not found"); }},
        {"SubTestNotFound",
         {{"subtcid", zero}},
         [](auto &a) { return concat("Subtest with ID ", a[0], " not found"); }},
        {"InvalidOptionError",
         {},
         [](auto &) { return nb::str("Invalid option for a certain field/element"); }},
        {"UnknownParentPIDError",
         {{"pid", zero}, {"ppid", zero}, {"host", none}},
         [](auto &a) {
             // The host is shown twice and `ppid` (a[1]) is the parent, so pid=7, ppid=3, host="h"
             // reads "Client (host: h, pid: 3) parent of Client (host: h, pid: 7) ...".
             return concat("Client (host: ", a[2], ", pid: ", a[1],
                           ") parent of Client (host: ", a[2], ", pid: ", a[0],
                           ") not registered with Kelvo ContextStack");
         }},
        {"UnknownParentClientError",
         {{"host", none}, {"pid", zero}, {"parenthost", none}, {"parentpid", zero}},
         [](auto &a) {
             return concat("Client (host: ", a[2], ", pid: ", a[3],
                           ") parent of Client (host: ", a[0], ", pid: ", a[1],
                           ") not registered with the server (or has been terminated).");
         }},
        {"UnknownPIDError",
         {{"pid", zero}},
         [](auto &a) {
             return concat("Could not find a registered client with pid=", a[0],
                           " in Kelvo ContextStack");
         }},
        {"UnknownClientError",
         {{"host", none}, {"pid", zero}},
         [](auto &a) {
             return concat("Client (host: ", a[0], ", pid: ", a[1],
                           ") not registered with the server (or has been terminated).");
         }},
        {"NoConnectionError",
         {{"port", zero}, {"client_pid", zero}},
         [](auto &a) {
             // The server is always named by the fixed host, with only the port taken from the
             // arguments.
             return concat("Client process ", a[1], " is not connected to server ", kLoopbackHost,
                           ":", a[0]);
         }},
        {"ServerNotStarted",
         {},
         [](auto &) {
             return nb::str("Server could not be started. Kelvo server will not be started");
         }},
        {"InvalidOperationError",
         {{"host", none}, {"pid", zero}, {"msg", none}},
         [](auto &a) { return concat("In process ", a[1], " on ", a[0], ": ", a[2]); }},
    };
}

// KelvoError.__init__: the code comes from KelvoFaultCodes by the bare class
// name, so a class without an entry cannot be made.
void init_fault(nb::handle self, nb::handle fault_string) {
    // The table is read from the module's namespace on each call, so a missing class name surfaces
    // as the AttributeError from getattr.
    nb::object codes = globals("KelvoFaultCodes");
    kelvo::set_field(self, "faultCode", nb::getattr(codes, kelvo::bare_type_name(self)));
    // The fault base receives both the looked-up code and the text, so the XML-RPC fault carries
    // them as its code and string.
    kelvo::import_attr("xmlrpc.client", "Fault")
        .attr("__init__")(self, nb::getattr(self, "faultCode"), fault_string);
}

nb::str fault_repr(nb::handle self) {
    return kelvo::printable_form(nb::getattr(self, "faultString"));
}

void define_subclass(nb::module_ &m, nb::handle base, const FaultClass &spec) {
    // The spec's list is copied so that `message` is added once per subclass, always as the last
    // parameter.
    std::vector<Param> params = spec.params;
    params.push_back({"message", nb::none()});
    auto init = [spec, params](nb::handle self, nb::args args, nb::kwargs kwargs) {
        std::vector<nb::object> values = kelvo::bind_arguments(spec.name, params, args, kwargs);
        nb::object message = values.back();
        // Any false message, None or "", is replaced by the built text, so TestcaseNotFound(5)
        // gets "Testcase with ID 5 not found" and code 102.
        if (!nb::bool_(message)) message = spec.message(values);
        kelvo::set_field(self, "message", message);
        init_fault(self, message);
    };
    kelvo::ClassBuilder(spec.name, kModule, base).method("__init__", init).build(m);
}

}  // namespace

// Module kelvo_faults: the tables KelvoFaults and KelvoFaultCodes, the base
// KelvoError (an xmlrpc.client.Fault) and its eleven subclasses.
KELVO_MODULE(kelvo_faults, m) {
    // Binding comes first because init_fault reads KelvoFaultCodes through these globals.
    globals.bind(m);
    std::vector<FaultClass> classes = fault_classes();

    // Both tables come from the class list: no native walk over a dict that
    // Python code can reach.
    nb::dict faults;
    nb::list pairs;
    // The loop runs one more time than there are classes: i=0 is KelvoError with code 100, and
    // each later i names classes[i-1], giving codes 100 to 111 for eleven classes.
    for (size_t i = 0; i <= classes.size(); ++i) {
        nb::int_ code(100 + i);
        nb::str name(i == 0 ? "KelvoError" : classes[i - 1].name);
        faults[code] = name;
        // The (name, code) pairs make KelvoFaultCodes the reverse of KelvoFaults, mapping each
        // name to its code.
        pairs.append(nb::make_tuple(name, code));
    }
    m.attr("KelvoFaults") = faults;
    m.attr("KelvoFaultCodes") =
        kelvo::import_attr("velmora.utils.datastructures", "AttrDict")(pairs);

    // The base can be made without a text, since faultString defaults to None.
    nb::object base =
        kelvo::ClassBuilder("KelvoError", kModule, kelvo::import_attr("xmlrpc.client", "Fault"))
            .method("__init__", &init_fault, nb::arg("faultString") = nb::none())
            .method("__repr__", &fault_repr)
            .build(m);
    // Subclasses are made after the base they derive from exists, in table order.
    for (const FaultClass &spec : classes) define_subclass(m, base, spec);
}
