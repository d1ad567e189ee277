#include "records/server_link.h"

#include <filesystem>
#include <mutex>

#include <dlfcn.h>

namespace tessaro::records {
namespace {
namespace fs = std::filesystem;

std::mutex loadMutex;
const ServerModule* loaded = nullptr;

bool Inside(const fs::path& path, const fs::path& folder)
{
    const fs::path rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

// Beside an installed program first (relocatable: bin/../lib/tessaro-update/modules),
// then, for a program that runs from this build tree, where the tree made it. An
// installed or copied program never takes code from a build folder's path: it may
// be gone, or writable by another user.
std::vector<fs::path> Candidates()
{
    std::vector<fs::path> paths;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec)
        paths.push_back(exe.parent_path().parent_path() / TESSARO_SERVER_MODULE_DIR / TESSARO_SERVER_MODULE_NAME);
    const fs::path tree = fs::weakly_canonical(TESSARO_BUILD_TREE, ec);
    if (!exe.empty() && !ec && Inside(exe, tree))
        paths.emplace_back(TESSARO_SERVER_MODULE_BUILD_PATH);
    return paths;
}

} // namespace

const ServerModule* LoadServerModule(std::string& error)
{
    std::lock_guard lock(loadMutex);
    if (loaded)
        return loaded;
    std::string tried;
    for (const fs::path& path : Candidates()) {
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            tried += (tried.empty() ? "" : ", ") + path.string();
            continue;
        }
        // Kept for the life of the process: its code may still run in a sender thread.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            error = "cannot load the server module " + path.string() + ": " + (why ? why : "unknown reason");
            return nullptr;
        }
        using Entry = const ServerModule* (*)();
        const auto entry = reinterpret_cast<Entry>(::dlsym(handle, "tessaro_server_module"));
        const ServerModule* module = entry ? entry() : nullptr;
        if (!module || module->version != kServerModuleVersion) {
            error = "the server module " + path.string() + " belongs to another version of tessaro-update";
            return nullptr;
        }
        loaded = module;
        return loaded;
    }
    error = "the server module is not installed (looked for " + tried + ")";
    return nullptr;
}

bool ServerModuleLoaded()
{
    std::lock_guard lock(loadMutex);
    return loaded != nullptr;
}

std::unique_ptr<ServerLink> MakeServerLink(std::string& error)
{
    const ServerModule* module = LoadServerModule(error);
    return module ? std::unique_ptr<ServerLink>(module->makeLink()) : nullptr;
}

bool CheckServerAddress(const std::string& address, std::string& error)
{
    const ServerModule* module = LoadServerModule(error);
    return module && module->checkAddress(address.c_str(), &error);
}

} // namespace tessaro::records
