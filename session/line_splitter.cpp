/*
 * Accumulates bytes across calls into m_record until a '\n' that is not inside open quotes,
 * counting the physical lines each record spans.
 */
#include "line_splitter.h"

#include <cstring>

namespace session {

LineSplitter::Step LineSplitter::Next(std::string_view& data) {
    if (m_bDone) {
        m_nFirstLine += m_nLines + 1;
        m_nLines = 0;
        m_record.clear();
        m_bDone = false;
    }
    while (!data.empty()) {
        const auto* nl = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
        const size_t take = nl != nullptr ? static_cast<size_t>(nl - data.data()) : data.size();
        // The bound is checked before appending, so m_record never passes m_nMax on this path; the
        // rest of data is discarded.
        if (m_record.size() + take > m_nMax) {
            data = {};
            return Step::TooLong;
        }
        const std::string_view piece = data.substr(0, take);
        // Quote parity of the new piece only: a doubled quote flips twice.
        if (m_bQuoted) {
            for (const char c : piece) m_bOpenQuote ^= c == '"';
        }
        m_record.append(piece);
        if (nl == nullptr) {
            data = {};
            return Step::More;
        }
        data.remove_prefix(take + 1);
        if (m_bOpenQuote) {
            m_record += '\n';
            ++m_nLines;
            continue;
        }
        m_bDone = true;
        return Step::Record;
    }
    return Step::More;
}

}  // namespace session
