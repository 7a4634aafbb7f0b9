// Turns a raw capture into a session stream (JSON Lines or CSV) whose times
// are the line rate's, as a live recording of that length would have them:
// the input of the report benchmark's session-stream run.
//   capture_to_stream CAPTURE [csv] > session.jsonl
#include <cstdio>
#include <cstring>
#include <string>

#include "session/line_format.h"
#include "session/session_reader.h"

namespace {

class Write : public session::RecordHandler {
  public:
    explicit Write(session::StreamFormat format) : m_format(format) {
        session::AppendPreamble(m_out, format);
        session::SessionHeader h;
        h.start = "2026-12-13T00:00:00.000Z";
        h.program = "capture_to_stream";
        h.device = "capture";
        session::AppendLine(m_out, h, format);
    }
    void OnFrame(const session::FrameRecord& f) override { Put(f); }
    void OnEvent(const session::EventRecord& e) override { Put(e); }
    void OnSummary(const session::SessionSummary& s) override {
        Put(s);
        Flush();
    }

  private:
    void Put(const session::Record& r) {
        session::AppendLine(m_out, r, m_format);
        if (m_out.size() > (1 << 20)) Flush();
    }
    void Flush() {
        std::fwrite(m_out.data(), 1, m_out.size(), stdout);
        m_out.clear();
    }
    session::StreamFormat m_format;
    std::string m_out;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: capture_to_stream CAPTURE [csv] > STREAM\n");
        return 2;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool csv = argc > 2 && std::strcmp(argv[2], "csv") == 0;
    Write out(csv ? session::StreamFormat::Csv : session::StreamFormat::JsonLines);
    session::ReadStats stats;
    std::string error;
    const bool ok = session::ReadSession(in, {}, session::InputKind::Raw, out, stats, error);
    std::fclose(in);
    if (!ok) std::fprintf(stderr, "capture_to_stream: %s\n", error.c_str());
    return ok && std::fflush(stdout) == 0 ? 0 : 1;
}
