// The request journal: its file format, the serving process's open journal
// with its once-a-second sync, and the dispatch of a request at its time.
#include "journal/journal.h"

#include "kelvo/held.h"
#include "requests/request.h"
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
// request's payload holds two parts, each after its length (a 32-bit
// little-endian number): the request (method, params, time, converted) in
// marshal's version 4 form, known before it runs; the file sizes it
// measured while it ran (see velmora.utils.utils.FileSizes) in the same
// form, empty when it measured none. Then the UTF-8 of its large texts, one
// after another, whose lengths their markers hold.
// `time` is (year, month, day, hour, minute, second, microsecond, fold);
// `converted` says that params hold (Ellipsis, kind, value) markers in place
// of values that marshal does not write and of large texts, whose value is
// the length of their UTF-8 (see storable).

constexpr std::string_view kMagic = "KELVOJNL";
constexpr uint32_t kFormat = 1;
constexpr size_t kHeaderBytes = 12;
constexpr size_t kFrameHeadBytes = 8;
constexpr int kMarshalVersion = 4;
// Deeper values than the wire's decoder lets through are refused.
constexpr int kDeepest = 1000;
// A text of this many characters or more is written from the text itself,
// not copied into marshal's form first: a large call costs the server no
// more memory for its record.
constexpr Py_ssize_t kLargeText = Py_ssize_t(1) << 20;

constexpr std::array<uint32_t, 256> crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

// The CRC-32 of zlib and of the PNG and gzip formats, of bytes that follow
// those whose CRC-32 is `crc` (0: none).
uint32_t crc32(std::string_view bytes, uint32_t crc = 0) {
    static constexpr std::array<uint32_t, 256> table = crc_table();
    uint32_t c = crc ^ 0xFFFFFFFFu;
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

// Whether `v` holds a large text at any depth. It runs no Python code, so
// the items it reads may stay borrowed.
bool holds_large_text(PyObject *v, int depth) {
    if (PyUnicode_CheckExact(v)) return PyUnicode_GET_LENGTH(v) >= kLargeText;
    if (depth > kDeepest) return false;
    if (PyDict_CheckExact(v)) {
        PyObject *key, *item;
        for (Py_ssize_t at = 0; PyDict_Next(v, &at, &key, &item);)
            if (holds_large_text(item, depth + 1)) return true;
    } else if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(v); ++i)
            if (holds_large_text(PySequence_Fast_GET_ITEM(v, i), depth + 1)) return true;
    }
    return false;
}

// The UTF-8 of a text, in place: valid while the text lives and no Python
// code runs; empty for a text that has none (a lone surrogate).
std::optional<std::string_view> utf8_of(nb::handle text) {
    Py_ssize_t size;
    const char *bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!bytes) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(bytes, size_t(size));
}

// `params` with every date and binary value of the standard decoder, and
// every datetime, as a marker; with `texts`, every large text too, which
// goes into `texts`.
nb::object storable(nb::handle params, std::vector<nb::object> *texts) {
    require_datetime_api();
    nb::object date_class = xmlrpc_class("DateTime"), binary_class = xmlrpc_class("Binary");
    return copied(params, 0, [&](nb::handle value) {
        PyObject *v = value.ptr();
        if (texts && PyUnicode_CheckExact(v) && PyUnicode_GET_LENGTH(v) >= kLargeText) {
            if (std::optional<std::string_view> utf8 = utf8_of(value)) {
                texts->push_back(nb::borrow(value));
                return marker("text", nb::int_(utf8->size()));
            }
        }
        if (PyDateTime_CheckExact(v)) return marker("datetime", time_fields(value));
        if (value.type().is(date_class)) return marker("DateTime", nb::getattr(value, "value"));
        if (value.type().is(binary_class)) return marker("Binary", nb::getattr(value, "data"));
        return nb::borrow(value);
    });
}

// The params that storable(params) kept, its large texts read in turn from
// the start of `texts`, which moves past them.
nb::object restored(nb::handle params, std::string_view &texts) {
    return copied(params, 0, [&](nb::handle value) {
        if (!is_marker(value.ptr())) return nb::borrow(value);
        nb::tuple parts = nb::borrow<nb::tuple>(value);
        std::string kind = nb::cast<std::string>(parts[1]);
        if (kind == "datetime") return time_of(parts[2]);
        if (kind == "DateTime" || kind == "Binary") return xmlrpc_class(kind.c_str())(parts[2]);
        size_t size = kind == "text" ? nb::cast<size_t>(parts[2]) : texts.size() + 1;
        if (size > texts.size())
            kelvo::raise_error(nb::handle(PyExc_ValueError)("a record holds an unknown value"));
        nb::object text = checked(PyUnicode_DecodeUTF8(texts.data(), Py_ssize_t(size), nullptr));
        texts.remove_prefix(size);
        return text;
    });
}

nb::object marshalled(nb::handle value) {
    return checked(PyMarshal_WriteObjectToString(value.ptr(), kMarshalVersion));
}

// The request's part of its record, and the large texts written after it.
struct RequestPart {
    nb::object bytes;
    std::vector<nb::object> texts;
};

// The request in marshal's form, or its storable copy when it holds a large
// text or a value that marshal does not write.
RequestPart request_part(nb::handle method, nb::handle params, nb::handle time) {
    nb::tuple fields = time_fields(time);
    if (!holds_large_text(params.ptr(), 0)) {
        try {
            return {marshalled(nb::make_tuple(method, params, fields, false)), {}};
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_ValueError)) throw;
        }
    }
    RequestPart part;
    part.bytes = marshalled(nb::make_tuple(method, storable(params, &part.texts), fields, true));
    return part;
}

// --- The serving process's open journal -----------------------------------

// Writes the bytes of `parts` whole to `fd`, in turn, through
// interruptions and short writes; `parts` is used up.
bool write_vectors(int fd, std::vector<iovec> &parts) {
    size_t first = 0;
    while (first < parts.size()) {
        int count = int(std::min(parts.size() - first, size_t(IOV_MAX)));
        ssize_t written = ::writev(fd, &parts[first], count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        for (size_t left = size_t(written); left > 0;) {
            size_t taken = std::min(left, parts[first].iov_len);
            parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + taken;
            parts[first].iov_len -= taken;
            left -= taken;
            if (parts[first].iov_len == 0) ++first;
        }
        while (first < parts.size() && parts[first].iov_len == 0) ++first;
    }
    return true;
}

// A journal file open for appending, and the thread that syncs it to disk
// once a second while records have come since the last sync. Native state
// of the serving process, which no Python code reaches.
class OpenJournal {
public:
    OpenJournal(int fd, size_t size) : fd_(fd), size_(size), syncer_([this] { sync_loop(); }) {}

    // Appends one frame of the payload made of `segments`. On a failure the
    // file is cut back to its whole records and errno tells why; a journal
    // that could not be cut back keeps no more records.
    bool append(const std::vector<std::string_view> &segments) {
        if (broken_) {
            errno = broken_;
            return false;
        }
        size_t size = 0;
        uint32_t crc = 0;
        for (std::string_view segment : segments) {
            size += segment.size();
            crc = crc32(segment, crc);
        }
        char head[kFrameHeadBytes];
        put_u32(head, uint32_t(size));
        put_u32(head + 4, crc);
        std::vector<iovec> parts = {{head, sizeof head}};
        for (std::string_view segment : segments)
            parts.push_back({const_cast<char *>(segment.data()), segment.size()});
        if (!write_vectors(fd_, parts)) {
            int kept = errno;
            if (::ftruncate(fd_, off_t(size_)) != 0) broken_ = kept;
            errno = kept;
            return false;
        }
        size_ += sizeof head + size;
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

// The module that holds the clock (velmora.utils.utils), as the driver
// module binds it.
nb::object time_source() { return globals("time_source"); }

}  // namespace

namespace {

// The journal file of a driver that resumes it, open for appending after its
// whole records (a torn record after them is cut off), or -1 with errno set.
int reopened(const std::string &name, size_t whole_bytes) {
    int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0 && ::ftruncate(fd, off_t(whole_bytes)) != 0) {
        int kept = errno;
        ::close(fd);
        errno = kept;
        return -1;
    }
    return fd;
}

}  // namespace

void open(nb::handle driver) {
    close();
    nb::object path =
        globals("os").attr("path").attr("join")(nb::getattr(driver, "_logsdir"), kFileName);
    std::string name(bytes_view(globals("os").attr("fsencode")(path)));
    nb::object resumed = nb::getattr(driver, kResumedBytes, nb::none());
    if (!resumed.is_none()) {
        size_t whole_bytes = nb::cast<size_t>(resumed);
        int fd = reopened(name, whole_bytes);
        if (fd >= 0) {
            open_journal = new OpenJournal(fd, whole_bytes);
            return;
        }
    }
    int fd = resumed.is_none()
                 ? ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666)
                 : -1;
    std::string head = header();
    std::vector<iovec> parts = {{head.data(), head.size()}};
    if (fd >= 0 && write_vectors(fd, parts)) {
        open_journal = new OpenJournal(fd, head.size());
        nb::object built_at = marshalled(time_fields(nb::getattr(driver, "_built_at")));
        if (open_journal->append({bytes_view(built_at)})) return;
        int kept = errno;
        close();
        errno = kept;
    } else if (fd >= 0) {
        int kept = errno;
        ::close(fd);
        errno = kept;
    }
    std::string message = std::string("the journal ") + nb::cast<std::string>(nb::str(path)) +
                          " could not be written: " + std::strerror(errno) +
                          "; the server keeps no journal, and a recovery cannot rebuild its job";
    log_at(driver, "error", message.c_str());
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
void keep(nb::handle driver, const RequestPart &request, nb::handle sizes) {
    if (!open_journal) return;
    nb::object measured = nb::getattr(sizes, "measured");
    nb::object sizes_part = nb::len(measured) > 0 ? marshalled(measured) : nb::bytes("");
    std::string_view request_bytes = bytes_view(request.bytes), sizes_bytes = bytes_view(sizes_part);
    char lengths[8];
    put_u32(lengths, uint32_t(request_bytes.size()));
    put_u32(lengths + 4, uint32_t(sizes_bytes.size()));
    std::vector<std::string_view> segments = {{lengths, 4}, request_bytes, {lengths + 4, 4},
                                              sizes_bytes};
    // The texts' UTF-8 was made when the request part was: no Python code
    // runs from here to the write.
    for (const nb::object &text : request.texts) segments.push_back(*utf8_of(text));
    if (open_journal->append(segments)) return;
    std::string message = std::string("the journal ") + kFileName +
                          " could not keep a request: " + std::strerror(errno) +
                          "; it keeps no more requests, and a recovery rebuilds the job as it "
                          "was before this one";
    close();
    log_at(driver, "error", message.c_str());
}

}  // namespace

namespace {

// Whether `value` can be part of a client's identity in the count: a text or
// an integer, whose hash and comparison run no Python code.
bool identity_part(nb::handle value) {
    return value.is_valid() && (PyUnicode_CheckExact(value.ptr()) || PyLong_CheckExact(value.ptr()));
}

// Counts a request that may change the job under the identity that it names:
// its struct's clienthost and pid, or the first two of its plain values (the
// only plain requests that change the job take the identity first). A
// request that names none is not counted.
void count_held(nb::handle driver, nb::handle values) {
    if (nb::len(values) == 0) return;
    nb::object first = values[0], host, pid;
    if (PyDict_CheckExact(first.ptr())) {
        host = kelvo::dict_item(first, kelvo::interned("clienthost"));
        pid = kelvo::dict_item(first, kelvo::interned("pid"));
    } else if (nb::len(values) >= 2) {
        host = first;
        pid = values[1];
    }
    if (!identity_part(host) || !identity_part(pid)) return;
    nb::dict held = nb::borrow<nb::dict>(nb::getattr(driver, kHeldRequests));
    nb::object key = nb::make_tuple(host, pid);
    nb::object count = kelvo::dict_item(held, key);
    held[key] = count.is_valid() ? nb::object(count + nb::int_(1)) : nb::object(nb::int_(1));
}

}  // namespace

nb::dict held_requests(Request &request) {
    nb::object key = nb::make_tuple(request.value_of("clienthost"), request.value_of("pid"));
    nb::dict answer;
    nb::object count = nb::none();
    if (identity_part(key[0]) && identity_part(key[1]))
        count = kelvo::dict_item(nb::getattr(request.driver(), kHeldRequests), key);
    answer["held"] = count.is_valid() && !count.is_none() ? count : nb::object(nb::int_(0));
    nb::list names = nb::list(nb::getattr(request.driver(), "_journaled_requests"));
    names.sort();
    answer["requests"] = names;
    return answer;
}

nb::object run_request(nb::handle driver, nb::handle method, nb::handle params) {
    nb::tuple values = nb::tuple(params);
    // The clock's time, or the recorded one while a replay runs the request.
    nb::object time = time_source().attr("get_time")();
    auto run = [&] {
        nb::object operation = nb::getattr(driver, nb::str(method));
        return checked(PyObject_Call(operation.ptr(), values.ptr(), nullptr));
    };
    if (!kelvo::is_listed(nb::getattr(driver, "_journaled_requests"), method))
        return at_time(time, nb::handle(), run);
    if (!open_journal) {
        count_held(driver, values);
        return at_time(time, nb::handle(), run);
    }
    RequestPart request = request_part(method, values, time);
    count_held(driver, values);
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

// The next part of a payload (after its length), which moves past it.
std::optional<std::string_view> next_part(std::string_view &payload) {
    if (payload.size() < 4 || payload.size() - 4 < get_u32(payload.data())) return std::nullopt;
    std::string_view part = payload.substr(4, get_u32(payload.data()));
    payload.remove_prefix(4 + part.size());
    return part;
}

// The record of a payload; a null method when it is not one.
Record record_of(std::string_view payload) {
    std::optional<std::string_view> request_bytes = next_part(payload);
    std::optional<std::string_view> sizes_bytes = next_part(payload);
    if (!request_bytes || !sizes_bytes) return {};
    nb::object request = unmarshalled(*request_bytes);
    nb::object sizes = sizes_bytes->empty() ? nb::object(nb::list()) : unmarshalled(*sizes_bytes);
    if (!request.is_valid() || !PyTuple_CheckExact(request.ptr()) ||
        PyTuple_GET_SIZE(request.ptr()) != 4 || !sizes.is_valid() ||
        !PyList_CheckExact(sizes.ptr()))
        return {};
    nb::tuple parts = nb::borrow<nb::tuple>(request);
    if (!PyUnicode_CheckExact(parts[0].ptr()) || !PyTuple_CheckExact(parts[1].ptr())) return {};
    try {
        std::string_view texts = payload;
        nb::object params =
            kelvo::truthy(parts[3]) ? restored(parts[1], texts) : nb::object(parts[1]);
        if (!texts.empty()) return {};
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
