#pragma once
// Output files that are whole or absent. A file the tools hand to someone
// else (JUnit XML for a CI server, a picture, a table) is written under a
// temporary name in its own folder, flushed, fsynced and renamed over the
// name asked for: a reader sees the old file or the whole new one, never a
// part. A failure removes the temporary file and says why in one line, with
// the system's reason ("cannot write 'r.xml': No space left on device").
// Standard C++ and POSIX only; the window, oxidesk-decode and oxidesk-report
// share it.
#include <string>
#include <string_view>

namespace session {

// Checked before a run starts: whether a file can be made at path (its
// folder exists and takes a new file; path is no directory). "" when it
// can, else one line saying why. Leaves nothing behind.
std::string OutputPathProblem(const std::string& path);

// Writes data to path whole (see above). False with one line in error.
bool WriteFileAtomically(const std::string& path, std::string_view data, std::string& error);

// The same, written piece by piece: Open, Write as often as needed, then
// Commit (or nothing: the destructor removes an uncommitted file).
class AtomicFile {
  public:
    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    bool Open(const std::string& path, std::string& error);
    bool Write(std::string_view data, std::string& error);
    // Flushes, fsyncs, renames over the final name and syncs the folder.
    bool Commit(std::string& error);
    // Removes the temporary file; the final name is left as it was.
    void Abort();

  private:
    bool Fail(int err, std::string& error);

    int m_fd = -1;
    std::string m_path;
    std::string m_temp;
};

}  // namespace session
