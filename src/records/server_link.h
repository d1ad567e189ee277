#pragma once
// The one part of sending to the factory server that needs libpq. It lives in a
// module of its own, loaded with dlopen only where a server is configured, so that
// a plain update never binds libpq and all it brings (libssl, krb5, ldap) at start.
// Every call that waits on the server waits on a Deadline.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::records {

// A point on the monotonic clock that another thread may bring closer (a stop),
// never push back.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds fromNow) : atMs_(NowMs() + fromNow.count()) {}
    void Shorten(std::chrono::milliseconds fromNow)
    {
        const std::int64_t wanted = NowMs() + fromNow.count();
        std::int64_t at = atMs_.load();
        while (wanted < at && !atMs_.compare_exchange_weak(at, wanted)) {
        }
    }
    std::int64_t RemainingMs() const { return atMs_.load() - NowMs(); }
    bool Passed() const { return RemainingMs() <= 0; }

private:
    static std::int64_t NowMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::atomic<std::int64_t> atMs_;
};

// One record as the server's upsert takes it: text parameters, none for NULL.
inline constexpr int kServerColumns = 21;
using ServerRow = std::array<std::optional<std::string>, kServerColumns>;

struct SendOutcome {
    enum class Kind { Sent, Refused, Failed };
    Kind kind = Kind::Failed;
    std::size_t refusedRow = 0; // with Refused: the row the server would not take
    std::string error;          // the server's reason
};

class ServerLink {
public:
    virtual ~ServerLink() = default;
    // Connects and readies the upsert. The table is made here only when it is
    // missing and this role may make it; sending itself never changes the schema.
    virtual bool Connect(const std::string& address, const Deadline& deadline, std::string& error) = 0;
    // The rows in one transaction. A row that the server refuses for what it holds
    // (bad data, a broken constraint) comes back as Refused, and nothing is kept of
    // that transaction; any other failure as Failed.
    virtual SendOutcome Send(const std::vector<ServerRow>& rows, const Deadline& deadline) = 0;
    // Rows still open on the server and started more than `ageS` ago become
    // "interrupted"; their count, or -1 with `error`.
    virtual std::int64_t CloseStale(std::int64_t ageS, const Deadline& deadline, std::string& error) = 0;
};

// What the module gives: its entry point is `tessaro_server_module`.
struct ServerModule {
    int version;
    ServerLink* (*makeLink)();
    // Whether libpq reads the text and its values make sense (sslmode and the like).
    bool (*checkAddress)(const char* address, std::string* error);
};
inline constexpr int kServerModuleVersion = 1;

// The module, loaded on first use; null, with `error`, when it cannot be loaded.
const ServerModule* LoadServerModule(std::string& error);
// Whether the module has been loaded in this process (for the start-up tests).
bool ServerModuleLoaded();
std::unique_ptr<ServerLink> MakeServerLink(std::string& error);
bool CheckServerAddress(const std::string& address, std::string& error);

} // namespace tessaro::records
