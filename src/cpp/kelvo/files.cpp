// Report files in the logs directory: written through a temporary file and a
// rename.
#include "kelvo/files.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <random>

namespace kelvo {

namespace {

// Drawn afresh for every file, so that forked processes never share a sequence.
std::string random_suffix() {
    std::random_device source;
    static const char digits[] = "0123456789abcdef";
    std::string suffix;
    for (int word = 0; word < 2; ++word)
        for (unsigned bits = source(), n = 0; n < 8; ++n, bits >>= 4) suffix += digits[bits & 0xF];
    return suffix;
}

bool write_all(int descriptor, const std::string &data) {
    const char *at = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t written = ::write(descriptor, at, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

// Writes the new file whole and renames it over `target`; returns 0 or the
// errno of the failure, after which no temporary file is left.
int write_and_rename(const std::string &temporary, const std::string &target,
                     const std::string &data) {
    // O_EXCL makes a new file and follows no link; 0666 lets the umask decide.
    int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0) return errno;
    int failure = write_all(descriptor, data) && ::fsync(descriptor) == 0 ? 0 : errno;
    if (::close(descriptor) != 0 && failure == 0) failure = errno;
    if (failure == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) failure = errno;
    if (failure != 0) ::unlink(temporary.c_str());
    return failure;
}

// The file-system path of `name` in `directory`, as os.path.join gives it.
std::string joined_path(nb::handle directory, nb::handle name) {
    nb::bytes path(import_attr("os", "fsencode")(import_attr("os.path", "join")(directory, name)));
    return std::string(path.c_str(), path.size());
}

[[noreturn]] void raise_write_error(int error, const char *name, nb::handle directory) {
    std::string message = std::string("cannot write ") + name + " into the logs directory " +
                          nb::cast<std::string>(nb::repr(directory)) + ": " + std::strerror(error);
    raise_error(import_attr("builtins", "OSError")(error, message));
}

}  // namespace

void replace_file(nb::handle directory, const char *name, const std::string &data) {
    std::string target = joined_path(directory, nb::str(name));
    std::string temporary = joined_path(
        directory, nb::str(("." + std::string(name) + "." + random_suffix() + ".tmp").c_str()));
    int error;
    {
        nb::gil_scoped_release unlocked;
        error = write_and_rename(temporary, target, data);
    }
    if (error != 0) raise_write_error(error, name, directory);
}

}  // namespace kelvo
