// The JUnit document of the xunit report, written in one pass: the bytes that
// junit-xml's to_xml_report_string(suites, encoding="UTF-8") gives on this
// interpreter for suites of such cases (ElementTree serialisation, its
// illegal-character stripping, a DOM parse and the DOM pretty printer), with
// every tab, line feed and carriage return of an attribute value written as
// its character reference.
#pragma once

#include "driver.h"

#include <cstddef>
#include <string>

namespace tavdriver {

namespace xunit {

// The outcome entry of a case, named as its element.
enum class Entry { none, failure, error, skipped };

// The whole sum of a suite's times as Python's sum() of floats gives it on
// this interpreter: compensated (Neumaier) from 3.12 on, plain before.
class FloatSum {
public:
    void add(double value);
    double total() const;
    bool empty() const { return empty_; }

private:
    double sum_ = 0.0, compensation_ = 0.0;
    bool empty_ = true;
};

class JunitDocument {
public:
    // A case of the suite being filled: its name, its elapsed seconds and its
    // outcome entry with the entry's message and output (both str, unused
    // for Entry::none). Every case carries the fixed stdout and stderr texts.
    void add_case(nb::handle name, double elapsed, Entry entry, nb::handle message,
                  nb::handle output);

    // Ends the suite being filled, of the cases added since the last, under
    // the str `name`.
    void add_suite(nb::handle name);

    // The whole document as UTF-8, its declaration line first.
    std::string text() const;

    // Whether a value held a character that XML 1.0 forbids, each written as
    // U+FFFD.
    bool replaced_forbidden() const { return replaced_forbidden_; }

private:
    enum class Context { attribute, text };

    void append(std::string &out, nb::handle value, Context context);
    template <typename Unit>
    void append_units(std::string &out, const Unit *units, Py_ssize_t length, Context context);
    void append_char(std::string &out, Py_UCS4 c, Context context);

    std::string suites_;  // the testsuite elements so far
    std::string cases_;   // the testcase elements of the suite being filled
    size_t suite_count_ = 0;
    // The suite being filled.
    size_t cases_count_ = 0, errors_ = 0, failures_ = 0, skipped_ = 0;
    FloatSum suite_time_;
    // The document's totals.
    size_t tests_total_ = 0, errors_total_ = 0, failures_total_ = 0;
    double time_total_ = 0.0;
    bool replaced_forbidden_ = false;
};

}  // namespace xunit

}  // namespace tavdriver
