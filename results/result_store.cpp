#include "result_store.h"

namespace results {

double YieldRow::FirstPassYield() const {
    return units != 0 ? 100.0 * static_cast<double>(firstPass) / static_cast<double>(units) : 0.0;
}
double YieldRow::FinalYield() const {
    return units != 0 ? 100.0 * static_cast<double>(finalPass) / static_cast<double>(units) : 0.0;
}

std::unique_ptr<ResultStore> OpenStore(const std::string&, std::string& error) {
    error = "no store yet";
    return nullptr;
}
std::string DefaultStorePath() { return {}; }
std::string OutboxPath() { return {}; }
bool IsServerUrl(const std::string& url) {
    return url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
}
bool StoreRecord(const TestRecord&, const std::string&, StoreReport&, std::string& error) {
    error = "no store yet";
    return false;
}
bool SyncOutbox(SyncReport&, std::string& error) {
    error = "no store yet";
    return false;
}

}  // namespace results
