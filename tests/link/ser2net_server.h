#pragma once
// A real ser2net for the suites: started as a plain process on 127.0.0.1
// with a configuration made for the run, stopped by its PID. Ports are
// picked free; readiness is read from /proc/net/tcp (a probing connection
// would make ser2net open the device). Standard C++ and POSIX, so that
// the link, tool and window suites can all use it.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ser2net_test {

// The installed ser2net, "" when there is none (the suites skip then).
inline std::string Ser2netPath() {
    for (const char* p : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/sbin/ser2net"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return {};
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
inline int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
}

// Whether process pid listens on 127.0.0.1:port (state 0A in
// /proc/net/tcp, with a socket inode that is one of pid's descriptors):
// suites running alongside may have taken the port picked for us.
inline bool Listening(int port, pid_t pid) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[16];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    std::string inode;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (local == want && state == "0A") break;
        inode.clear();
    }
    if (inode.empty()) return false;
    const std::string socket = "socket:[" + inode + "]";
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 256; ++fd) {
        char target[64] = {};
        const ssize_t n = ::readlink((fdDir + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n > 0 && socket == target) return true;
    }
    return false;
}

struct Connection {
    Connection(bool telnet, std::string serialDevice) : rfc2217(telnet), device(std::move(serialDevice)) {}
    bool rfc2217 = true;  // telnet(rfc2217),tcp,… else tcp,…
    std::string device;   // the connector's serial device
    int port = 0;         // picked by Start
    // Lines under the connection's options: ("    chardelay: false\n").
    std::string options;
};

class Ser2net {
public:
    explicit Ser2net(std::string dir) : m_dir(std::move(dir)) {}
    ~Ser2net() { Kill(); }
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    // Writes the configuration and starts ser2net; true once every accepter
    // listens. Ports already chosen (a restart) are kept.
    bool Start(std::vector<Connection> connections) {
        m_connections = std::move(connections);
        return Start();
    }
    bool Start() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::ofstream yaml(m_dir + "/ser2net.yaml");
            int n = 0;
            for (Connection& c : m_connections) {
                if (c.port == 0 || attempt > 0) c.port = m_bKeepPorts ? c.port : FreePort();
                yaml << "connection: &c" << n++ << "\n"
                     << "  accepter: " << (c.rfc2217 ? "telnet(rfc2217),tcp" : "tcp")
                     << ",127.0.0.1," << c.port << "\n"
                     << "  connector: serialdev," << c.device << ",38400n81,local\n";
                if (!c.options.empty()) yaml << "  options:\n" << c.options;
            }
            yaml.close();
            Spawn();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < deadline && Running() && !AllListening())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (Running() && AllListening()) {
                m_bKeepPorts = true;  // a restart comes back on the same ports
                return true;
            }
            Kill();
            if (m_bKeepPorts) {
                // The old ports may linger a moment after a kill.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
        return false;
    }

    int Port(size_t i) const { return m_connections.at(i).port; }
    std::string Address(size_t i) const {
        return std::string(m_connections.at(i).rfc2217 ? "rfc2217" : "tcp") + "://127.0.0.1:" +
               std::to_string(Port(i));
    }
    pid_t Pid() const { return m_pid; }

    bool Running() {
        if (m_pid <= 0) return false;
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) m_pid = -1;
        return m_pid > 0;
    }

    // SIGKILL: a server that goes away without a word.
    void Kill() { Stop(SIGKILL); }
    void Stop(int sig = SIGTERM) {
        if (m_pid <= 0) return;
        ::kill(m_pid, sig);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m_pid = -1;
    }

    std::string Log() const {
        std::ifstream in(m_dir + "/ser2net.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    bool AllListening() const {
        for (const Connection& c : m_connections) {
            if (!Listening(c.port, m_pid)) return false;
        }
        return true;
    }

    void Spawn() {
        const std::string exe = Ser2netPath();
        const std::string config = m_dir + "/ser2net.yaml";
        const std::string pidFile = m_dir + "/ser2net.pid";
        const std::string log = m_dir + "/ser2net.log";
        m_pid = ::fork();
        if (m_pid == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (out >= 0) {
                ::dup2(out, STDOUT_FILENO);
                ::dup2(out, STDERR_FILENO);
            }
            // -n: stay in the foreground, as our child; -u: no UUCP locks, the
            // simulator's pseudo-terminal has none to share.
            ::execl(exe.c_str(), exe.c_str(), "-n", "-u", "-c", config.c_str(), "-P",
                    pidFile.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    std::string m_dir;
    std::vector<Connection> m_connections;
    pid_t m_pid = -1;
    bool m_bKeepPorts = false;
};

}  // namespace ser2net_test
