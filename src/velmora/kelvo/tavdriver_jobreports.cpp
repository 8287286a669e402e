// The request table of the job reports (xunit with its dashboard fragment,
// script report, diagnostics report).
#include "tavdriver_jobreports.h"

namespace tavdriver {

void add_jobreport_operations(Operations &ops) {
    // The xunit request's struct is optional: no struct is an empty one.
    ops.add("generate_xunit", &generate_xunit, nb::arg("kwargs").none() = nb::none());
    ops.add("generate_script_report", &generate_script_report, nb::arg("kwargs").none());
    ops.add("generate_diagnostics_report", &generate_diagnostics_report, nb::arg("kwargs").none());
}

}  // namespace tavdriver
