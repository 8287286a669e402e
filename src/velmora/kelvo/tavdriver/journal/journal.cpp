// The request journal: its file format, the serving process's open journal
// with its once-a-second sync, and the dispatch of a request at its time.
#include "journal/journal.h"

#include "kelvo/held.h"
#include "wire/wire.h"

#include <marshal.h>
#include <datetime.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace tavdriver {

namespace journal {

namespace {

// --- The file format -------------------------------------------------------
//
// A header: the 8 bytes "KELVOJNL" and the format's version (a 32-bit
// little-endian number). Then frames, each the payload's length and its
// CRC-32 (each 32-bit little-endian), then the payload. The first frame
// holds the time at which the driver was built, which the job's root took
// then (as `time` below, in marshal's form); then one frame per request. A
// request's payload
// holds two values in marshal's version 4 form: the length of the first (a
// 32-bit little-endian number), the request (method, params, time,
// converted), known before it runs, and the file sizes it measured while it
// ran (see velmora.utils.utils.FileSizes), none when the rest is empty.
// `time` is (year, month, day, hour, minute, second, microsecond, fold);
// `converted` says that values of params that marshal does not write are
// kept as (Ellipsis, kind, value) tuples (see storable).

constexpr std::string_view kMagic = "KELVOJNL";
constexpr uint32_t kFormat = 1;
constexpr size_t kHeaderBytes = 12;
constexpr size_t kFrameHeadBytes = 8;
constexpr int kMarshalVersion = 4;
// Deeper values than the wire's decoder lets through are refused.
constexpr int kDeepest = 1000;

constexpr std::array<uint32_t, 256> crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

// The CRC-32 of zlib and of the PNG and gzip formats.
uint32_t crc32(std::string_view bytes) {
    static constexpr std::array<uint32_t, 256> table = crc_table();
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) c = table[(c ^ byte) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void put_u32(char *out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = char((value >> (8 * i)) & 0xFF);
}

uint32_t get_u32(const char *in) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
    return value;
}

std::string header() {
    std::string bytes(kMagic);
    bytes.resize(kHeaderBytes);
    put_u32(bytes.data() + kMagic.size(), kFormat);
    return bytes;
}

void require_datetime_api() {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw nb::python_error();
    }
}

nb::tuple time_fields(nb::handle time) {
    require_datetime_api();
    PyObject *t = time.ptr();
    if (!PyDateTime_Check(t))
        throw nb::type_error("the server's time for a request must be a datetime");
    return nb::make_tuple(PyDateTime_GET_YEAR(t), PyDateTime_GET_MONTH(t), PyDateTime_GET_DAY(t),
                          PyDateTime_DATE_GET_HOUR(t), PyDateTime_DATE_GET_MINUTE(t),
                          PyDateTime_DATE_GET_SECOND(t), PyDateTime_DATE_GET_MICROSECOND(t),
                          PyDateTime_DATE_GET_FOLD(t));
}

nb::object time_of(nb::handle fields) {
    require_datetime_api();
    nb::tuple parts = nb::borrow<nb::tuple>(fields);
    if (!PyTuple_CheckExact(fields.ptr()) || parts.size() != 8)
        throw nb::value_error("a record's time is not a time");
    int f[8];
    for (size_t i = 0; i < 8; ++i) f[i] = nb::cast<int>(parts[i]);
    return checked(PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
        f[0], f[1], f[2], f[3], f[4], f[5], f[6], Py_None, f[7], PyDateTimeAPI->DateTimeType));
}

// --- Values that marshal does not write -------------------------------------

// The xmlrpc.client class `name`.
nb::object xmlrpc_class(const char *name) { return kelvo::import_attr("xmlrpc.client", name); }

nb::object marker(const char *kind, nb::handle value) {
    return nb::make_tuple(nb::handle(Py_Ellipsis), kind, value);
}

// Whether `v` is a marker tuple: (Ellipsis, kind, value).
bool is_marker(PyObject *v) {
    return PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == 3 && PyTuple_GET_ITEM(v, 0) == Py_Ellipsis;
}

// A copy of `value` whose dicts, lists and tuples (but markers) are new,
// each item held while it is copied, and whose other values are `leaf(value)`.
template <typename Leaf>
nb::object copied(nb::handle value, int depth, const Leaf &leaf) {
    if (depth > kDeepest)
        kelvo::raise_error(nb::handle(PyExc_ValueError)("the request nests too deep for the journal"));
    PyObject *v = value.ptr();
    if (PyDict_CheckExact(v)) {
        nb::dict copy;
        for (const auto &[key, item] : kelvo::held_items(value))
            copy[key] = copied(item, depth + 1, leaf);
        return copy;
    }
    if (PyList_CheckExact(v) || (PyTuple_CheckExact(v) && !is_marker(v))) {
        nb::list copy;
        for (nb::handle item : nb::tuple(value)) copy.append(copied(item, depth + 1, leaf));
        return PyList_CheckExact(v) ? nb::object(copy) : nb::object(nb::tuple(copy));
    }
    return leaf(value);
}

// `params` with every date and binary value of the standard decoder, and
// every datetime, as a marker.
nb::object storable(nb::handle params) {
    require_datetime_api();
    nb::object date_class = xmlrpc_class("DateTime"), binary_class = xmlrpc_class("Binary");
    return copied(params, 0, [&](nb::handle value) {
        if (PyDateTime_CheckExact(value.ptr())) return marker("datetime", time_fields(value));
        if (value.type().is(date_class)) return marker("DateTime", nb::getattr(value, "value"));
        if (value.type().is(binary_class)) return marker("Binary", nb::getattr(value, "data"));
        return nb::borrow(value);
    });
}

// The params that storable(params) kept.
nb::object restored(nb::handle params) {
    return copied(params, 0, [](nb::handle value) {
        if (!is_marker(value.ptr())) return nb::borrow(value);
        nb::tuple parts = nb::borrow<nb::tuple>(value);
        std::string kind = nb::cast<std::string>(parts[1]);
        if (kind == "datetime") return time_of(parts[2]);
        if (kind == "DateTime" || kind == "Binary") return xmlrpc_class(kind.c_str())(parts[2]);
        kelvo::raise_error(nb::handle(PyExc_ValueError)("a record holds a value of an unknown kind"));
    });
}

nb::object marshalled(nb::handle value) {
    return checked(PyMarshal_WriteObjectToString(value.ptr(), kMarshalVersion));
}

// The request's part of its record: marshal's form of it, or of its
// storable copy when marshal does not write a value of it.
nb::object request_part(nb::handle method, nb::handle params, nb::handle time) {
    nb::tuple fields = time_fields(time);
    try {
        return marshalled(nb::make_tuple(method, params, fields, false));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError)) throw;
    }
    return marshalled(nb::make_tuple(method, storable(params), fields, true));
}

// The payload of a record: its request part and the sizes measured.
std::string payload(nb::handle request, nb::handle sizes) {
    std::string_view part = bytes_view(request);
    std::string bytes(4, '\0');
    put_u32(bytes.data(), uint32_t(part.size()));
    bytes += part;
    if (nb::len(sizes) > 0) bytes += bytes_view(marshalled(sizes));
    return bytes;
}

// --- The serving process's open journal -----------------------------------

// Writes `bytes` whole to `fd`, through interruptions and short writes.
bool write_all(int fd, const char *bytes, size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= size_t(written);
    }
    return true;
}

// A journal file open for appending, and the thread that syncs it to disk
// once a second while records have come since the last sync. Native state
// of the serving process, which no Python code reaches.
class OpenJournal {
public:
    OpenJournal(int fd, size_t size) : fd_(fd), size_(size), syncer_([this] { sync_loop(); }) {}

    // Appends one frame. On a failure the file is cut back to its whole
    // records and errno tells why; a journal that could not be cut back
    // keeps no more records.
    bool append(std::string_view payload) {
        if (broken_) {
            errno = broken_;
            return false;
        }
        char head[kFrameHeadBytes];
        put_u32(head, uint32_t(payload.size()));
        put_u32(head + 4, crc32(payload));
        iovec parts[2] = {{head, sizeof head},
                          {const_cast<char *>(payload.data()), payload.size()}};
        size_t total = sizeof head + payload.size();
        ssize_t written;
        do written = ::writev(fd_, parts, 2);
        while (written < 0 && errno == EINTR);
        if (written != ssize_t(total) &&
            (written < 0 || !finish(head, payload, size_t(written)))) {
            int kept = errno;
            if (::ftruncate(fd_, off_t(size_)) != 0) broken_ = kept;
            errno = kept;
            return false;
        }
        size_ += total;
        unsynced_.store(true, std::memory_order_release);
        return true;
    }

    // Stops the syncing thread, syncs and closes the file.
    ~OpenJournal() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        syncer_.join();
        ::fdatasync(fd_);
        ::close(fd_);
    }

private:
    // Writes what a short write left of the frame.
    bool finish(const char *head, std::string_view payload, size_t written) {
        if (written < kFrameHeadBytes &&
            !write_all(fd_, head + written, kFrameHeadBytes - written))
            return false;
        size_t from = written < kFrameHeadBytes ? 0 : written - kFrameHeadBytes;
        return write_all(fd_, payload.data() + from, payload.size() - from);
    }

    void sync_loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
            if (unsynced_.exchange(false, std::memory_order_acq_rel)) ::fdatasync(fd_);
        }
    }

    int fd_;
    size_t size_;  // the bytes of the header and the whole records
    int broken_ = 0;  // the error that left a torn record in the file
    std::atomic<bool> unsynced_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread syncer_;
};

OpenJournal *open_journal = nullptr;

// OSError(errno, "<what>: <its text>", path).
nb::object os_error(const char *what, nb::handle path) {
    int code = errno;
    std::string text = std::string(what) + ": " + std::strerror(code);
    return nb::handle(PyExc_OSError)(code, nb::str(text.c_str()), path);
}

// The module that holds the clock (velmora.utils.utils), as the driver
// module binds it.
nb::object time_source() { return globals("time_source"); }

}  // namespace

void open(nb::handle logsdir, nb::handle built_at) {
    close();
    nb::object path = globals("os").attr("path").attr("join")(logsdir, kFileName);
    std::string name(bytes_view(globals("os").attr("fsencode")(path)));
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) kelvo::raise_error(os_error("the journal could not be opened", path));
    std::string head = header();
    if (!write_all(fd, head.data(), head.size())) {
        nb::object error = os_error("the journal could not be written", path);
        ::close(fd);
        kelvo::raise_error(error);
    }
    open_journal = new OpenJournal(fd, head.size());
    if (!open_journal->append(bytes_view(marshalled(time_fields(built_at))))) {
        nb::object error = os_error("the journal could not be written", path);
        close();
        kelvo::raise_error(error);
    }
}

void close() {
    OpenJournal *journal = open_journal;
    open_journal = nullptr;
    delete journal;
}

nb::object at_time(nb::handle time, nb::handle sizes,
                   const std::function<nb::object()> &action) {
    nb::object source = time_source();
    nb::object time_before = nb::getattr(source, "request_time");
    nb::object sizes_before = nb::getattr(source, "request_sizes");
    auto restore = [&] {
        nb::setattr(source, "request_time", time_before);
        nb::setattr(source, "request_sizes", sizes_before);
    };
    nb::setattr(source, "request_time", time);
    if (sizes.is_valid()) nb::setattr(source, "request_sizes", sizes);
    nb::object result;
    try {
        result = action();
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return result;
}

namespace {

// Writes the record of a request that has run; a journal that cannot write
// it stops, and the server log says up to where it holds the job.
void keep(nb::handle driver, nb::handle request, nb::handle sizes) {
    if (!open_journal) return;
    std::string bytes = payload(request, nb::getattr(sizes, "measured"));
    if (open_journal->append(bytes)) return;
    std::string message = std::string("the journal ") + kFileName +
                          " could not keep a request: " + std::strerror(errno) +
                          "; it keeps no more requests, and a recovery rebuilds the job as it "
                          "was before this one";
    close();
    log_at(driver, "error", message.c_str());
}

}  // namespace

nb::object run_request(nb::handle driver, nb::handle method, nb::handle params) {
    nb::tuple values = nb::tuple(params);
    // The clock's time, or the recorded one while a replay runs the request.
    nb::object time = time_source().attr("get_time")();
    auto run = [&] {
        nb::object operation = nb::getattr(driver, nb::str(method));
        return checked(PyObject_Call(operation.ptr(), values.ptr(), nullptr));
    };
    if (!open_journal || !kelvo::is_listed(nb::getattr(driver, "_journaled_requests"), method))
        return at_time(time, nb::handle(), run);
    nb::object request = request_part(method, values, time);
    nb::object sizes = time_source().attr("FileSizes")();
    nb::object result;
    try {
        result = at_time(time, sizes, run);
    } catch (nb::python_error &) {
        keep(driver, request, sizes);
        throw;
    }
    keep(driver, request, sizes);
    return result;
}

// --- Reading and replaying ---------------------------------------------------

namespace {

std::string whole_file(const std::string &name, const std::string &path) {
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) throw Unreadable("there is no journal " + path);
    if (fd < 0) throw Unreadable("the journal " + path + " could not be opened: " + std::strerror(errno));
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got > 0) {
            bytes.append(buffer, size_t(got));
            continue;
        }
        int code = errno;
        ::close(fd);
        if (got < 0)
            throw Unreadable("the journal " + path + " could not be read: " + std::strerror(code));
        return bytes;
    }
}

void check_header(const std::string &bytes, const std::string &path) {
    if (bytes.size() < kHeaderBytes || std::string_view(bytes).substr(0, kMagic.size()) != kMagic)
        throw Unreadable(path + " is not a request journal");
    uint32_t format = get_u32(bytes.data() + kMagic.size());
    if (format != kFormat)
        throw Unreadable("the journal " + path + " was written in format " +
                         std::to_string(format) + " by another version; this one reads format " +
                         std::to_string(kFormat));
}

// The value that marshal wrote at the start of `bytes`, or a null object.
nb::object unmarshalled(std::string_view bytes) {
    PyObject *value = PyMarshal_ReadObjectFromString(bytes.data(), Py_ssize_t(bytes.size()));
    if (!value) PyErr_Clear();
    return nb::steal(value);
}

// The record of a payload; a null method when it is not one.
Record record_of(std::string_view payload) {
    if (payload.size() < 4 || payload.size() - 4 < get_u32(payload.data())) return {};
    size_t length = get_u32(payload.data());
    nb::object request = unmarshalled(payload.substr(4, length));
    nb::object sizes = payload.size() == 4 + length ? nb::object(nb::list())
                                                    : unmarshalled(payload.substr(4 + length));
    if (!request.is_valid() || !PyTuple_CheckExact(request.ptr()) ||
        PyTuple_GET_SIZE(request.ptr()) != 4 || !sizes.is_valid() ||
        !PyList_CheckExact(sizes.ptr()))
        return {};
    nb::tuple parts = nb::borrow<nb::tuple>(request);
    if (!PyUnicode_CheckExact(parts[0].ptr()) || !PyTuple_CheckExact(parts[1].ptr())) return {};
    try {
        nb::object params = kelvo::truthy(parts[3]) ? restored(parts[1]) : nb::object(parts[1]);
        return {nb::borrow(parts[0]), params, time_of(parts[2]), sizes};
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return {};
    } catch (std::exception &) {
        return {};
    }
}

}  // namespace

namespace {

// The payload of the whole frame at `at`, which moves past it; none when
// the bytes from `at` are no whole frame.
std::optional<std::string_view> next_frame(const std::string &bytes, size_t &at) {
    if (bytes.size() - at < kFrameHeadBytes) return std::nullopt;
    size_t length = get_u32(bytes.data() + at);
    if (bytes.size() - at - kFrameHeadBytes < length) return std::nullopt;
    std::string_view payload(bytes.data() + at + kFrameHeadBytes, length);
    if (crc32(payload) != get_u32(bytes.data() + at + 4)) return std::nullopt;
    at += kFrameHeadBytes + length;
    return payload;
}

// The time of the opening frame, or a null object.
nb::object built_at(std::string_view payload) {
    nb::object fields = unmarshalled(payload);
    try {
        return fields.is_valid() ? time_of(fields) : nb::object();
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
    } catch (std::exception &) {
    }
    return nb::object();
}

}  // namespace

Contents read(const std::string &file, const std::string &path) {
    std::string bytes = whole_file(file, path);
    check_header(bytes, path);
    Contents contents;
    contents.file_bytes = bytes.size();
    size_t at = kHeaderBytes;
    std::optional<std::string_view> opening = next_frame(bytes, at);
    if (opening) contents.built_at = built_at(*opening);
    if (!contents.built_at.is_valid()) at = kHeaderBytes;
    for (std::optional<std::string_view> payload; contents.built_at.is_valid() &&
                                                  (payload = next_frame(bytes, at));) {
        Record record = record_of(*payload);
        if (!record.method.is_valid()) {
            at -= kFrameHeadBytes + payload->size();
            break;
        }
        contents.records.push_back(std::move(record));
    }
    contents.whole_bytes = at;
    return contents;
}

void replay(nb::handle driver, const Record &record) {
    nb::object sizes = time_source().attr("FileSizes")(record.sizes);
    try {
        at_time(record.time, sizes,
                [&] { return driver.attr("_dispatch")(record.method, record.params); });
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
}

}  // namespace journal

}  // namespace tavdriver
