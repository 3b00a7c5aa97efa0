// The launcher's side of TLS: tls.hpp's two entry points, forwarded to the
// TLS module, which is loaded at the first TLS configuration.  OpenSSL alone
// costs a few milliseconds of mapping and binding at every start; a run over
// the Unix socket, the common case, never needs it.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>

#include "src/engine/tls_module.hpp"

namespace vornex::engine {
namespace {

// The directory of the running launcher, with its trailing slash.
Result<std::string> launcherDirectory() {
  char path[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) {
    return Error("find the launcher's own path in /proc/self/exe");
  }
  std::string text(path, static_cast<std::size_t>(length));
  return text.substr(0, text.rfind('/') + 1);
}

Result<const TlsModuleEntry*> loadModule() {
  Result<std::string> directory = launcherDirectory();
  if (!directory) return directory.error();
  std::string tried;
  for (const char* folder : kTlsModuleDirs) {
    std::string path = directory.value() + folder + kTlsModuleName;
    if (::access(path.c_str(), F_OK) != 0) {
      tried += (tried.empty() ? "" : ", ") + path;
      continue;
    }
    // Loaded for good: its sessions and configurations live until the exit.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const char* failure = module == nullptr ? ::dlerror() : nullptr;
    if (module == nullptr) return Error("load " + path + ": " + (failure ? failure : "failed"));
    using EntryFunction = const TlsModuleEntry* (*)();
    auto entry_function = reinterpret_cast<EntryFunction>(::dlsym(module, kTlsModuleSymbol));
    const TlsModuleEntry* entry = entry_function ? entry_function() : nullptr;
    if (entry == nullptr || entry->version != kTlsModuleVersion) {
      return Error("load " + path + ": not a TLS module of this launcher");
    }
    return entry;
  }
  return Error("no TLS module (" + std::string(kTlsModuleName) + ") at " + tried);
}

// The module, loaded once by the first caller; a failure is kept and told
// to every caller.
const Result<const TlsModuleEntry*>& tlsModule() {
  static const Result<const TlsModuleEntry*> module = loadModule();
  return module;
}

}  // namespace

Result<std::shared_ptr<const TlsClientConfig>> TlsClientConfig::load(const Settings& settings) {
  const Result<const TlsModuleEntry*>& module = tlsModule();
  if (!module)
    return Error(module.error().wrapped("unable to use TLS").text(), ErrorKind::tls_module);
  return module.value()->load(settings);
}

Result<std::unique_ptr<ByteTransport>> startTls(UniqueFd fd, const TlsClientConfig& config,
                                                const std::string& server_name,
                                                const Deadline& deadline, bool* resumption_failed) {
  // A configuration exists only when the module was loaded.
  return tlsModule().value()->start(std::move(fd), config, server_name, deadline,
                                    resumption_failed);
}

}  // namespace vornex::engine
