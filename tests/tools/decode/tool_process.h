#pragma once
// Runs a built tool as a child process for end-to-end tests: its standard
// output and error go to files (a large output can never block the child),
// and waits are bounded so that a hanging tool fails the test instead of
// stalling the suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tool_test {

namespace fs = std::filesystem;

// Generous: only a hang should ever reach it on a loaded machine.
inline constexpr std::chrono::seconds kHangGuard{60};

inline std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The frame lines of a session stream, with their time replaced by T (it
// depends on the clock): {"type":"frame","t":T,"frame":1,...}.
inline std::vector<std::string> FrameLines(const std::string& text) {
    static const std::string kPrefix = R"({"type":"frame","t":)";
    std::vector<std::string> frames;
    for (std::string& line : Lines(text)) {
        if (line.rfind(kPrefix, 0) != 0) continue;
        const size_t comma = line.find(',', kPrefix.size());
        line.replace(kPrefix.size(), comma - kPrefix.size(), "T");
        frames.push_back(std::move(line));
    }
    return frames;
}

// What each line of a session stream is: its type, or for an event its name
// ("header opened frame silence closed summary").
inline std::string LineKinds(const std::string& text) {
    std::string kinds;
    for (const std::string& line : Lines(text)) {
        const auto field = [&](const std::string& key) {
            const size_t at = line.find("\"" + key + "\":\"");
            if (at == std::string::npos) return std::string("?");
            const size_t from = at + key.size() + 4;
            return line.substr(from, line.find('"', from) - from);
        };
        if (!kinds.empty()) kinds += ' ';
        const std::string type = field("type");
        kinds += type == "event" ? field("event") : type;
    }
    return kinds;
}

// Polls done() until it holds or the guard runs out.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds guard = kHangGuard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Result {
    int exitCode = -1;  // -1: killed by a signal or by the hang guard
    std::string out;
    std::string err;

    std::vector<std::string> OutLines() const { return Lines(out); }
    std::vector<std::string> FrameLines() const { return tool_test::FrameLines(out); }
    std::string OutKinds() const { return LineKinds(out); }
};

class ToolProcess {
  public:
    // Starts exe with args; its output files are named after tag in dir.
    // Standard input is stdinFd when it is not -1, else the file stdinPath.
    ToolProcess(const std::string& exe, const std::vector<std::string>& args, const fs::path& dir,
                const std::string& tag, const fs::path& stdinPath = "/dev/null", int stdinFd = -1)
        : m_outPath(dir / (tag + ".stdout")), m_errPath(dir / (tag + ".stderr")) {
        std::vector<std::string> argv{exe};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);

        m_pid = ::fork();
        if (m_pid == 0) {
            const int in = stdinFd >= 0 ? stdinFd : ::open(stdinPath.c_str(), O_RDONLY);
            const int out = ::open(m_outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(m_errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0) ::_exit(127);
            ::dup2(in, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
        EXPECT_GT(m_pid, 0) << "fork failed";
    }

    ~ToolProcess() {
        if (Running()) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    pid_t Pid() const { return m_pid; }

    // True while the child has not been reaped; reaps it once it has ended.
    bool Running() {
        if (m_pid <= 0 || m_reaped) return false;
        const pid_t r = ::waitpid(m_pid, &m_status, WNOHANG);
        if (r == m_pid) m_reaped = true;
        return r == 0;
    }

    void Signal(int sig) const { ::kill(m_pid, sig); }

    std::string Out() const { return ReadText(m_outPath); }
    std::string Err() const { return ReadText(m_errPath); }

    // Waits until standard output holds n complete lines, or the child ends.
    bool WaitForOutLines(size_t n) {
        return WaitUntil([&] { return Lines(Out()).size() >= n || !Running(); }) &&
               Lines(Out()).size() >= n;
    }
    bool WaitForFrameLines(size_t n) {
        return WaitUntil([&] { return FrameLines(Out()).size() >= n || !Running(); }) &&
               FrameLines(Out()).size() >= n;
    }

    // Waits for the child to end; a child still running after the guard is
    // killed and the test fails.
    Result Wait(std::chrono::milliseconds guard = kHangGuard) {
        if (!WaitUntil([&] { return !Running(); }, guard)) {
            ADD_FAILURE() << "the tool did not end within " << guard.count() << " ms";
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &m_status, 0);
            m_reaped = true;
            m_status = 0;
            m_killed = true;
        }
        Result r;
        r.exitCode = m_pid > 0 && !m_killed && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
        r.out = Out();
        r.err = Err();
        return r;
    }

  private:
    fs::path m_outPath;
    fs::path m_errPath;
    pid_t m_pid = -1;
    int m_status = 0;
    bool m_reaped = false;
    bool m_killed = false;
};

}  // namespace tool_test
