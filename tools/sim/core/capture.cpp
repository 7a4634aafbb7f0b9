/*
 * Reads a whole capture file into bytes in 64 KiB chunks, replacing whatever bytes held before. It
 * fails with a one-line reason when the file cannot be opened or read, or holds no bytes.
 */
#include "capture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

bool ReadCapture(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    bytes.clear();
    uint8_t buf[65536];
    for (;;) {
        const size_t n = std::fread(buf, 1, sizeof buf, f.get());
        bytes.insert(bytes.end(), buf, buf + n);
        // A short read means either the end of the file or an error, and ferror below tells the
        // two apart.
        if (n < sizeof buf) break;
    }
    if (std::ferror(f.get())) {
        // A directory opens fine and fails here with EISDIR.
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (bytes.empty()) {
        error = path + " holds no bytes";
        return false;
    }
    return true;
}
