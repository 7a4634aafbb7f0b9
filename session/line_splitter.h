#pragma once
// Cuts a session stream's bytes into records, in one pass over each byte:
// a line ends at '\n', and in CSV a quoted cell may hold a line break, so a
// record goes on while its quotes are open. No record grows past a bound,
// whatever the input: a line without an end, or a stray quote, is an error
// as soon as it passes it, not a file held whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace session {

inline constexpr size_t kMaxRecordBytes = size_t{1} << 20;

class LineSplitter {
  public:
    // quoted: CSV (a record goes on while a quote is open).
    explicit LineSplitter(bool quoted, size_t maxRecord = kMaxRecordBytes)
        : m_bQuoted(quoted), m_nMax(maxRecord) {}

    enum class Step : uint8_t {
        Record,  // record() holds a whole record, without its '\n'
        More,    // everything given is taken; feed the next block
        TooLong  // the record at firstLine() passed the bound
    };

    // Takes bytes from data, advancing it, until a record is whole. The
    // record stays valid until the next call.
    Step Next(std::string_view& data);

    // At the end of the input: what is left unterminated (empty when the
    // input ended with a whole record).
    std::string_view Rest() const { return m_bDone ? std::string_view() : m_record; }
    // Whether the unterminated rest spans a line break (a quote left open).
    bool RestSpansLines() const { return !m_bDone && m_nLines > 0; }

    const std::string& record() const { return m_record; }
    // The physical line the current record (or the rest) began on, 1-based.
    uint64_t firstLine() const { return m_nFirstLine; }

  private:
    const bool m_bQuoted;
    const size_t m_nMax;
    std::string m_record;
    bool m_bOpenQuote = false;
    bool m_bDone = false;  // m_record was handed out whole
    uint64_t m_nFirstLine = 1;
    uint64_t m_nLines = 0;  // line breaks inside the current record
};

}  // namespace session
