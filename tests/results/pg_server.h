#pragma once
// A PostgreSQL server of the test's own: initdb into a temporary directory
// and the postmaster started as a plain child process, on a private socket
// directory (or a loopback port), stopped by its PID. The server refuses to
// run as root, so a root test runs it as the system user oxidesk-test
// (created when missing, as scripts/test-unprivileged does), else nobody.
// Shared by the suites and the benchmark; start it once per program.
#include <fcntl.h>
#include <glob.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace testpg {

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
};

// Who runs the server: ourselves unless we are root.
inline bool ServerAccount(Account& account, std::string& why) {
    if (geteuid() != 0) {
        account = {geteuid(), getegid(), ""};
        return true;
    }
    if (!getpwnam("oxidesk-test"))
        std::system("useradd --system --no-create-home --home-dir /nonexistent "
                    "--shell /usr/sbin/nologin oxidesk-test >/dev/null 2>&1");
    for (const char* name : {"oxidesk-test", "nobody"}) {
        if (const passwd* pw = getpwnam(name)) {
            account = {pw->pw_uid, pw->pw_gid, name};
            return true;
        }
    }
    why = "no unprivileged user (oxidesk-test, nobody) to run the server as";
    return false;
}

inline std::string BinDir() {
    glob_t g{};
    std::string dir;
    if (glob("/usr/lib/postgresql/*/bin/postgres", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
        dir = std::filesystem::path(g.gl_pathv[g.gl_pathc - 1]).parent_path().string();
    globfree(&g);
    return dir;
}

// Runs argv as the account (setpriv when root), output to `log`; the child's PID.
inline pid_t Spawn(const Account& account, const std::vector<std::string>& argv,
                   const std::string& log) {
    std::vector<std::string> full;
    if (!account.name.empty()) {
        full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(account.uid),
                "--regid=" + std::to_string(account.gid), "--clear-groups", "--"};
    }
    full.insert(full.end(), argv.begin(), argv.end());
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        setsid();  // a Ctrl-C of the test's terminal is the test's to handle
        std::vector<char*> args;
        for (auto& a : full) args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

class Server {
  public:
    // tcp: listen on 127.0.0.1 at a free port as well as the socket.
    bool Start(std::string& why, bool tcp = false) {
        const std::string bin = BinDir();
        if (bin.empty()) {
            why = "PostgreSQL is not installed (postgresql)";
            return false;
        }
        if (!ServerAccount(m_account, why)) return false;
        char tmpl[] = "/tmp/oxidesk-pg-XXXXXX";
        if (!mkdtemp(tmpl)) {
            why = "no temporary directory";
            return false;
        }
        m_dir = tmpl;
        chmod(m_dir.c_str(), 0755);
        if (!m_account.name.empty() && chown(m_dir.c_str(), m_account.uid, m_account.gid) != 0) {
            why = "cannot hand " + m_dir + " to " + m_account.name;
            return false;
        }
        m_bin = bin;
        m_tcp = tcp;
        m_port = tcp ? FreePort() : 5432;
        const pid_t init = Spawn(m_account,
                                 {bin + "/initdb", "-D", m_dir + "/data", "-U", "oxidesk",
                                  "--auth=trust", "-E", "UTF8", "--no-locale", "--no-sync"},
                                 m_dir + "/initdb.log");
        int status = 0;
        waitpid(init, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            why = "initdb failed; see " + m_dir + "/initdb.log";
            return false;
        }
        return Resume(why);
    }

    // The tests need no durability; a benchmark of the floor's server does.
    bool durable = false;

    // Starts the postmaster on the existing data directory (again).
    bool Resume(std::string& why) {
        m_pid = Spawn(m_account,
                      {m_bin + "/postgres", "-D", m_dir + "/data", "-k", m_dir, "-p",
                       std::to_string(m_port), "-c",
                       std::string("listen_addresses=") + (m_tcp ? "127.0.0.1" : ""), "-c",
                       std::string("fsync=") + (durable ? "on" : "off"), "-c",
                       "max_connections=40"},
                      m_dir + "/server.log");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (PQping(("postgresql://oxidesk@/postgres?host=" + m_dir + "&port=" +
                       std::to_string(m_port))
                          .c_str()) != PQPING_OK) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = 0;
                why = "the server exited; see " + m_dir + "/server.log";
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                why = "the server did not answer within 60 s";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // Fast shutdown by PID: clients are disconnected, the data kept.
    void Stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGINT);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = 0;
    }

    ~Server() {
        Stop();
        if (!m_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
        }
    }

    // A database of its own for each test: nothing left by another test.
    std::string NewDatabase(const std::string& name) const {
        PGconn* c = PQconnectdb(Url("postgres").c_str());
        PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
        PQclear(PQexec(c, ("DROP DATABASE IF EXISTS " + name).c_str()));
        PQclear(PQexec(c, ("CREATE DATABASE " + name).c_str()));
        PQfinish(c);
        return Url(name);
    }

    std::string Url(const std::string& db) const {
        return "postgresql://oxidesk@/" + db + "?host=" + m_dir + "&port=" + std::to_string(m_port);
    }
    std::string TcpUrl(const std::string& db) const {
        return "postgresql://oxidesk@127.0.0.1:" + std::to_string(m_port) + "/" + db;
    }
    pid_t Pid() const { return m_pid; }

  private:
    static int FreePort() {
        // The kernel's pick among free ports, released for the server.
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
        const int port = ntohs(a.sin_port);
        close(s);
        return port;
    }

    Account m_account;
    std::string m_dir;
    std::string m_bin;
    bool m_tcp = false;
    int m_port = 5432;
    pid_t m_pid = 0;
};

}  // namespace testpg
