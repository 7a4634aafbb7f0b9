#pragma once
// Runs a built tool as a child with its standard streams set up the way a
// careless caller leaves them: closed, on a full device, on a file. Output
// goes to files, so a large output never blocks the child; every wait is
// bounded and a child that outlives it is killed and reported.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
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

namespace bad_input {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only a hang ever reaches it, even on a loaded machine.
inline constexpr std::chrono::milliseconds kHangGuard = 30s;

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

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

enum class In { DevNull, Closed, File };
enum class Out { File, Closed, Full };

struct Streams {
    In in = In::DevNull;
    fs::path inFile;  // In::File
    Out out = Out::File;
};

struct Outcome {
    int exitCode = -1;  // -1: ended by a signal, or killed by the hang guard
    bool hung = false;
    std::string out;
    std::string err;
    double cpuSeconds = 0;  // user + system time the child used
};

class Child {
  public:
    // env replaces the child's environment entirely.
    Child(const std::string& exe, const std::vector<std::string>& args,
          const std::vector<std::string>& env, const Streams& streams, const fs::path& dir)
        : m_outPath(dir / "child.stdout"), m_errPath(dir / "child.stderr") {
        // Everything the child needs is made here: after fork only
        // async-signal-safe calls are allowed.
        std::vector<std::string> argvText{exe};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envText = env;
        std::vector<char*> envp;
        for (std::string& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string inPath =
            streams.in == In::File ? streams.inFile.string() : std::string("/dev/null");
        const std::string outPath =
            streams.out == Out::Full ? std::string("/dev/full") : m_outPath.string();
        const std::string errPath = m_errPath.string();
        // The file stays, so that Out() reads "" for a closed stream.
        std::ofstream(m_outPath, std::ios::trunc).close();

        m_pid = ::fork();
        if (m_pid == 0) {
            const int in = ::open(inPath.c_str(), O_RDONLY);
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || err < 0) ::_exit(127);
            ::dup2(in, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            for (const int fd : {in, out, err}) {
                if (fd > STDERR_FILENO) ::close(fd);
            }
            if (streams.in == In::Closed) ::close(STDIN_FILENO);
            if (streams.out == Out::Closed) ::close(STDOUT_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }

    ~Child() {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

    bool Running() {
        if (m_pid <= 0 || m_reaped) return false;
        rusage usage{};
        const pid_t r = ::wait4(m_pid, &m_status, WNOHANG, &usage);
        if (r == m_pid) {
            m_reaped = true;
            m_cpuSeconds =
                static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        }
        return r == 0;
    }

    void Signal(int sig) const { ::kill(m_pid, sig); }

    // What the kernel says the child's main thread is asleep in ("" when it
    // runs or has ended).
    std::string WaitChannel() const {
        return ReadText("/proc/" + std::to_string(m_pid) + "/wchan");
    }

    std::string Out() const { return ReadText(m_outPath); }
    std::string Err() const { return ReadText(m_errPath); }

    // Waits for the end; a child still running after guard is killed.
    Outcome Wait(std::chrono::milliseconds guard = kHangGuard) {
        Outcome o;
        if (!WaitUntil([&] { return !Running(); }, guard)) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_reaped = true;
            o.hung = true;
        } else if (WIFEXITED(m_status)) {
            o.exitCode = WEXITSTATUS(m_status);
        }
        o.cpuSeconds = m_cpuSeconds;
        o.out = Out();
        o.err = Err();
        return o;
    }

  private:
    fs::path m_outPath;
    fs::path m_errPath;
    pid_t m_pid = -1;
    int m_status = 0;
    bool m_reaped = false;
    double m_cpuSeconds = 0;
};

}  // namespace bad_input
