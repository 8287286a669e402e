// The job reports for dashboards and the job runner: the xunit file with its
// dashboard fragment, and the script and diagnostics reports returned as
// nested structs.
#pragma once

#include "tavdriver.h"

namespace tavdriver {

// generate_xunit: writes xunit.xml and report.html into the logs directory.
void generate_xunit(nb::handle self, nb::handle kwargs);

// generate_script_report: the outline of the job execution's test scripts,
// for a client whose current context is the job execution; else none.
nb::object generate_script_report(nb::handle self, nb::handle kwargs);

// generate_diagnostics_report: the testsuite facts and the test scripts with
// their diagnostics, for a client whose current context is the testsuite.
nb::object generate_diagnostics_report(nb::handle self, nb::handle kwargs);

}  // namespace tavdriver
