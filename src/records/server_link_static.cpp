// The server link where libpq is linked in, as on Windows: the Windows build of
// libpq is a static library with neither TLS, Kerberos nor LDAP behind it, so it
// costs a plain update no library bound at start, and a module beside the
// program would only add a file that can go missing or be swapped.
#include "records/server_link.h"

#include <atomic>

extern "C" const tessaro::records::ServerModule* tessaro_server_module();

namespace tessaro::records {
namespace {

std::atomic<bool> used{false};

} // namespace

const ServerModule* LoadServerModule(std::string&)
{
    used = true;
    return tessaro_server_module();
}

bool ServerModuleLoaded()
{
    return used;
}

std::unique_ptr<ServerLink> MakeServerLink(std::string& error)
{
    return std::unique_ptr<ServerLink>(LoadServerModule(error)->makeLink());
}

bool CheckServerAddress(const std::string& address, std::string& error)
{
    return LoadServerModule(error)->checkAddress(address.c_str(), &error);
}

} // namespace tessaro::records
