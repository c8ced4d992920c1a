#include "file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vellum {

namespace {

// Closes the descriptor on every way out.
struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool read_file(const std::string& path, std::string& contents) {
    contents.clear();
    if (path.find('\0') != std::string::npos) return false;
    const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return false;

    struct stat info {};
    std::size_t initial = 1 << 16;
    if (::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        initial = static_cast<std::size_t>(info.st_size) + 1;  // room to see the end at once
    }
    contents.resize(initial);
    std::size_t used = 0;
    for (;;) {
        if (used == contents.size()) contents.resize(used * 2);
        const ssize_t got = ::read(file.fd, contents.data() + used, contents.size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        used += static_cast<std::size_t>(got);
    }
    contents.resize(used);
    return true;
}

}  // namespace vellum
