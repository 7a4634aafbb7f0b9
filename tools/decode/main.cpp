// oxidesk-decode: decodes raw module bytes from a file or standard input for
// automated test stations, with the same stream ring, framer and decoder as
// the monitor window.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "decode_session.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitIo = 1;
constexpr int kExitUsage = 2;

const char* const kDescription =
    "Decodes raw bytes of the pulse-oximetry module (frames of 0xFA, nine payload\n"
    "bytes, 0xFB) read from FILE, or from standard input when FILE is '-' or absent.\n"
    "For every decoded frame it prints one compact JSON object on its own line, with\n"
    "the keys frame (1-based number of the decoded frame), wave, heart_rate, spo2,\n"
    "status, wave_gain, signal, arrows and beat: the texts exactly as the monitor's\n"
    "fields show them after that frame (\"---\" and three blanks included), wave and\n"
    "signal as numbers, beat true when the frame is sensor-ready and carries the\n"
    "beat bit. The decoder starts from zero for each run. A summary line (bytes\n"
    "read, frames decoded, frames dropped) goes to standard error at the end.\n"
    "\n"
    "Exit status:\n"
    "  0  the input was read to its end\n"
    "  1  input or output error (missing or unreadable FILE, a directory,\n"
    "     a raw output that cannot be opened or written)\n"
    "  2  bad usage";

int UsageError(const QString& what) {
    std::fprintf(stderr, "oxidesk-decode: %s (see --help)\n", qPrintable(what));
    return kExitUsage;
}

// Reads fd to its end in batches of at most DecodeSession::kMaxBatch bytes.
// Returns false with the reason in error on a read or output failure.
bool Pump(int fd, const std::string& name, DecodeSession& session, std::string& error) {
    uint8_t buffer[DecodeSession::kMaxBatch];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = "cannot read " + name + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        if (!session.Feed(buffer, static_cast<size_t>(n))) {
            error = session.Error();
            return false;
        }
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("oxidesk-decode"));
    QCoreApplication::setApplicationVersion(QStringLiteral(OXIDESK_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(kDescription));
    // Our own help and version options: Qt's add a --help-all about Qt's
    // own options, which this tool does not take.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    parser.addOption(help);
    parser.addOption(version);
    const QCommandLineOption statsOnly(QStringLiteral("stats-only"),
                                       QStringLiteral("Print only the summary line, no frames."));
    const QCommandLineOption rawOut(
        QStringLiteral("raw-out"),
        QStringLiteral("Also write every byte read, unchanged, to <FILE> (a capture to replay "
                       "later)."),
        QStringLiteral("FILE"));
    parser.addOption(statsOnly);
    parser.addOption(rawOut);
    parser.addPositionalArgument(QStringLiteral("FILE"),
                                 QStringLiteral("Raw module bytes; '-' or nothing reads standard "
                                                "input."),
                                 QStringLiteral("[FILE|-]"));

    if (!parser.parse(QCoreApplication::arguments())) return UsageError(parser.errorText());
    if (parser.isSet(help)) {
        // The usage line names the program, not the path it was started by.
        QString text = parser.helpText();
        text.replace(QStringLiteral("Usage: ") + QCoreApplication::arguments().constFirst(),
                     QStringLiteral("Usage: oxidesk-decode"));
        std::fputs(qPrintable(text), stdout);
        return kExitOk;
    }
    if (parser.isSet(version)) {
        std::printf("oxidesk-decode %s\n", OXIDESK_VERSION);
        return kExitOk;
    }
    const QStringList files = parser.positionalArguments();
    if (files.size() > 1) {
        return UsageError(QStringLiteral("expected at most one FILE, got %1").arg(files.size()));
    }
    if (parser.isSet(rawOut) && parser.value(rawOut).isEmpty()) {
        return UsageError(QStringLiteral("--raw-out needs a file name"));
    }

    const QString file = files.isEmpty() ? QStringLiteral("-") : files.front();
    const bool fromStdin = file == QStringLiteral("-");
    const std::string name = fromStdin ? std::string("standard input")
                                       : "'" + QFile::encodeName(file).toStdString() + "'";
    int fd = STDIN_FILENO;
    if (!fromStdin) {
        fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "oxidesk-decode: cannot open %s: %s\n", name.c_str(),
                         std::strerror(errno));
            return kExitIo;
        }
    }
    // A directory opens fine on Linux and fails only at the first read; say
    // so before anything is written.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "oxidesk-decode: cannot read %s: %s\n", name.c_str(),
                     std::strerror(EISDIR));
        if (!fromStdin) ::close(fd);
        return kExitIo;
    }

    DecodeSession session(parser.isSet(statsOnly) ? nullptr : stdout);
    if (parser.isSet(rawOut)) {
        std::string error;
        if (!session.OpenRawOut(QFile::encodeName(parser.value(rawOut)).toStdString(), error)) {
            std::fprintf(stderr, "oxidesk-decode: %s\n", error.c_str());
            if (!fromStdin) ::close(fd);
            return kExitIo;
        }
    }

    std::string error;
    bool ok = Pump(fd, name, session, error);
    if (!fromStdin) ::close(fd);
    if (!session.Finish() && ok) {
        ok = false;
        error = session.Error();
    }
    if (!ok) std::fprintf(stderr, "oxidesk-decode: %s\n", error.c_str());
    std::fprintf(stderr, "%s\n", session.Summary().c_str());
    return ok ? kExitOk : kExitIo;
}
