#include "fault_support.h"

#include <dirent.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "e2e_support.h"

namespace fault {

namespace {

// Entries of a /proc directory, "." and ".." not counted.
template <class Visit>
int CountEntries(const char* path, Visit visit) {
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (visit(e->d_name)) ++count;
    }
    ::closedir(dir);
    return count;
}

std::string ThreadName(const char* tid) {
    const std::string path = std::string("/proc/self/task/") + tid + "/comm";
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return {};
    char name[64] = {};
    const bool ok = std::fgets(name, sizeof name, f) != nullptr;
    std::fclose(f);
    std::string text = ok ? name : "";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

long ResidentKb() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    long kb = -1;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    }
    std::fclose(f);
    return kb;
}

}  // namespace

ProcessResources ProcessResources::Now() {
    ProcessResources r;
    // The global pool's idle workers (and the descriptors of their event
    // dispatchers) retire after half a minute on their own; retire them now
    // so that every look finds the pool empty. It starts them again on
    // demand. A worker caught on its way out is waited for briefly.
    for (int attempt = 0; attempt < 20; ++attempt) {
        QThreadPool::globalInstance()->waitForDone();
        int pooled = 0;
        // The directory's own descriptor is counted every time alike.
        r.fds = CountEntries("/proc/self/fd", [](const char*) { return true; });
        r.threads = CountEntries("/proc/self/task", [&](const char* tid) {
            if (ThreadName(tid) == "Thread (pooled)") {
                ++pooled;
                return false;
            }
            return true;
        });
        r.pooledThreads = pooled;
        if (pooled == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.rssKb = ResidentKb();
    return r;
}

QString ProcessResources::Describe() const {
    return QStringLiteral("%1 fds, %2 threads (+%3 pooled), VmRSS %4 kB")
        .arg(fds)
        .arg(threads)
        .arg(pooledThreads)
        .arg(rssKb);
}

bool ResidentMemoryComparable() {
    // The sanitizers keep freed memory aside (AddressSanitizer's
    // quarantine) and shadow what is used, so resident memory grows with
    // the work done, leak or not. Their builds check leaks themselves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return false;
#else
    return true;
#endif
#else
    return true;
#endif
}

bool SameResources(const ProcessResources& before, const ProcessResources& after,
                   long rssToleranceKb, QString* why) {
    QStringList faults;
    if (after.fds != before.fds)
        faults << QStringLiteral("descriptors %1 -> %2").arg(before.fds).arg(after.fds);
    // Fewer threads than before is no leak: a library's short-lived helper
    // (the sound service's, the sanitizers' own) may have been alive at the
    // first look.
    if (after.threads > before.threads)
        faults << QStringLiteral("threads %1 -> %2").arg(before.threads).arg(after.threads);
    if (ResidentMemoryComparable() && after.rssKb > before.rssKb + rssToleranceKb) {
        faults << QStringLiteral("VmRSS %1 -> %2 kB (tolerance %3 kB)")
                      .arg(before.rssKb)
                      .arg(after.rssKb)
                      .arg(rssToleranceKb);
    }
    if (why != nullptr) *why = faults.join(QStringLiteral("; "));
    return faults.isEmpty();
}

ProcessResources LogResources(const char* what, const ProcessResources& before) {
    // A helper thread of a library may still be on its way out; give it a
    // bounded moment before a thread more than before counts.
    ProcessResources after = ProcessResources::Now();
    for (int attempt = 0; attempt < 60 && after.threads > before.threads; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = ProcessResources::Now();
    }
    qInfo("%s: before %s; after %s%s", what, qPrintable(before.Describe()),
          qPrintable(after.Describe()),
          ResidentMemoryComparable() ? "" : " (VmRSS not compared in a sanitizer build)");
    return after;
}

bool WindowResponds(CMonitorDlg& dlg, int boundMs) {
    bool queuedRan = false;
    bool timerRan = false;
    QMetaObject::invokeMethod(
        &dlg, [&queuedRan] { queuedRan = true; }, Qt::QueuedConnection);
    QTimer::singleShot(50, &dlg, [&timerRan] { timerRan = true; });
    const QDeadlineTimer deadline(boundMs);
    while (!(queuedRan && timerRan)) {
        if (deadline.hasExpired()) return false;
        ServeEvents(5);
    }
    return true;
}

void ServeEvents(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

PrivateRuntime::PrivateRuntime() {
    m_hadPrevious = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    m_previous = qgetenv("XDG_RUNTIME_DIR");
    if (m_dir.isValid()) m_portDir = e2e::UsePrivatePortDirectory(m_dir);
}

PrivateRuntime::~PrivateRuntime() {
    if (m_hadPrevious) {
        qputenv("XDG_RUNTIME_DIR", m_previous);
    } else {
        qunsetenv("XDG_RUNTIME_DIR");
    }
}

void Click(CMonitorDlg& dlg, int id) {
    qobject_cast<QPushButton*>(dlg.GetDlgItem(id))->click();
}

QByteArray FrameWithHeartRate(int bpm) {
    QByteArray payload = QByteArray::fromHex("123400720098050303");
    payload[3] = static_cast<char>(((bpm / 10) << 4) | (bpm % 10));
    return e2e::Frame(payload);
}

ProbedMonitorDlg::~ProbedMonitorDlg() {
    // The link's reader calls SendCommData through this object: it must have
    // ended before this part of the object goes.
    OnButtonClose();
}

void ProbedMonitorDlg::SendCommData(CComm& comm, uint8_t portNo) {
    ++m_nBegun;
    CMonitorDlg::SendCommData(comm, portNo);
}

bool ReferenceFramer::WouldComplete(uint8_t b) const {
    return m_bInFrame && b == 0xFB && m_nLength == 9;
}

bool ReferenceFramer::Step(uint8_t b) {
    if (!m_bInFrame) {
        if (b == 0xFA) {
            m_bInFrame = true;
            m_nLength = 0;
        }
        return false;
    }
    if (b == 0xFB) {
        m_bInFrame = false;
        if (m_nLength == 9) {
            ++m_nCompleted;
            return true;
        }
        ++m_nDropped;
        return false;
    }
    if (++m_nLength == 10) {
        m_bInFrame = false;
        ++m_nDropped;
    }
    return false;
}

}  // namespace fault
