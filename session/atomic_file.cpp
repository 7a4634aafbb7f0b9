/*
 * Writes output files through a hidden temporary file created beside the target and renamed over
 * it, so the final name holds either its old content or the complete new one. MakeTemp creates
 * that file; Open, Write and Commit must be called in that order, and any failure goes through
 * Fail, which formats the message and calls Abort to close and unlink the temporary file.
 * OutputPathProblem runs the same temporary-file creation as a probe and removes the file again.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace session {

namespace {

// '.' for a bare name and '/' for a file at the root; keeping the temporary file in the target's
// folder keeps it on the same file system, so rename can replace the target.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string CannotWrite(const std::string& path, int err) {
    return "cannot write '" + path + "': " + std::strerror(err);
}

// A hidden name beside the final one: ".r.xml.XXXXXX".
int MakeTemp(const std::string& path, std::string& temp) {
    const std::string folder = FolderOf(path);
    std::string name = (folder == "/" ? std::string("/") : folder + "/") + "." + BaseOf(path) + ".XXXXXX";
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    // mkostemp replaces the six X's with a unique suffix and creates the file exclusively;
    // O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    temp.assign(buf.data());
    // mkstemp makes 0600; a result is as readable as any file the user makes.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    return fd;
}

}  // namespace

std::string OutputPathProblem(const std::string& path) {
    if (path.empty()) return "no file name";
    struct stat st {};
    // A directory at path would make the final rename fail, so it is reported up front as EISDIR.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return CannotWrite(path, EISDIR);
    std::string temp;
    const int fd = MakeTemp(path, temp);
    if (fd < 0) return CannotWrite(path, errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return {};
}

bool WriteFileAtomically(const std::string& path, std::string_view data, std::string& error) {
    AtomicFile file;
    return file.Open(path, error) && file.Write(data, error) && file.Commit(error);
}

AtomicFile::~AtomicFile() {
    Abort();
}

bool AtomicFile::Open(const std::string& path, std::string& error) {
    // Aborting first means a second Open drops any earlier uncommitted temporary file.
    Abort();
    m_path = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Fail(EISDIR, error);
    m_fd = MakeTemp(path, m_temp);
    if (m_fd < 0) return Fail(errno, error);
    return true;
}

bool AtomicFile::Write(std::string_view data, std::string& error) {
    if (m_fd < 0) return Fail(EBADF, error);
    while (!data.empty()) {
        const ssize_t n = ::write(m_fd, data.data(), data.size());
        if (n < 0) {
            // Retries after an interruption; a short write just continues with the rest.
            if (errno == EINTR) continue;
            return Fail(errno, error);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool AtomicFile::Commit(std::string& error) {
    if (m_fd < 0) return Fail(EBADF, error);
    // A full disk may show only here (delayed allocation, network folders).
    if (::fsync(m_fd) != 0 && errno != EINVAL) return Fail(errno, error);
    const int fd = m_fd;
    // m_fd is cleared before close, so a failed close is never followed by a second close in
    // Abort.
    m_fd = -1;
    if (::close(fd) != 0 && errno != EINTR) {
        const int err = errno;
        ::unlink(m_temp.c_str());
        m_temp.clear();
        error = CannotWrite(m_path, err);
        return false;
    }
    if (::rename(m_temp.c_str(), m_path.c_str()) != 0) {
        const int err = errno;
        ::unlink(m_temp.c_str());
        m_temp.clear();
        error = CannotWrite(m_path, err);
        return false;
    }
    // Clearing m_temp after the rename keeps Abort, run by the destructor, from unlinking what is
    // now the final file.
    m_temp.clear();
    // The rename itself reaches the disk with the folder.
    const int dir = ::open(FolderOf(m_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or synced does not fail the commit, since the file is already
    // in place.
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return true;
}

void AtomicFile::Abort() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (!m_temp.empty()) ::unlink(m_temp.c_str());
    m_temp.clear();
}

bool AtomicFile::Fail(int err, std::string& error) {
    error = CannotWrite(m_path, err);
    Abort();
    return false;
}

}  // namespace session
