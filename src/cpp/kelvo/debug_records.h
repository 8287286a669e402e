// Debug records of one logger, written at a fraction of the cost of the
// standard LogRecord route, with the same lines in the task log.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <span>

namespace kelvo {

namespace nb = nanobind;

// A debug message: its text and the arguments that the text is formatted with.
struct DebugMessage {
    nb::object text;
    nb::object args = nb::tuple();
};

class RecordMaker;

// The debug records of the logger named at construction. Kept for the
// process (made with new, never deleted): its Python objects must not be
// freed after the interpreter.
class DebugRecords {
public:
    explicit DebugRecords(const char *logger_name);
    DebugRecords(const DebugRecords &) = delete;
    DebugRecords &operator=(const DebugRecords &) = delete;

    // Whether debug records are written now: a caller whose message costs
    // something to make asks first.
    bool writes_debug();
    // Writes the debug records of these messages, each with its arguments,
    // in order and at one time: records that follow one another with no
    // work between them.
    void debug(std::initializer_list<DebugMessage> messages);
    // The same for messages that the caller gathered while it worked: their
    // records are written now, in order, at the time of this call.
    void debug(std::span<const DebugMessage> messages);
    // The logger whose records these are.
    nb::handle logger() const;

private:
    RecordMaker *maker_;
};

}  // namespace kelvo
