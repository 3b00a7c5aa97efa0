#include "src/engine/contexts.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "src/base/sha256.hpp"
#include "src/base/sys.hpp"
#include "src/base/unique_fd.hpp"

namespace vornex::engine {
namespace {

// config.json holds the registries' credentials too, so it may be sizeable;
// anything beyond this is not a client configuration.
constexpr std::size_t kMaxConfigFileBytes = 4 * 1024 * 1024;

class SystemConfigFiles final : public ConfigFiles {
 public:
  Result<std::optional<std::string>> read(const std::string& path) const override {
    // O_NONBLOCK: a FIFO planted at the path must not hold the start.
    UniqueFd fd(sys::retryOnInterrupt(
        [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
    if (!fd.valid()) {
      if (errno == ENOENT) return std::optional<std::string>();
      return sys::systemError("open", path, errno);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return sys::systemError("stat", path, errno);
    if (!S_ISREG(status.st_mode)) return Error("open " + path + ": not a regular file");
    std::string text;
    char buffer[8192];
    for (;;) {
      ssize_t count = sys::readSome(fd.get(), buffer, sizeof buffer);
      if (count < 0) return sys::systemError("read", path, errno);
      if (count == 0) break;
      text.append(buffer, static_cast<std::size_t>(count));
      if (text.size() > kMaxConfigFileBytes) {
        return Error("read " + path + ": larger than " + std::to_string(kMaxConfigFileBytes) +
                     " bytes");
      }
    }
    return std::optional<std::string>(std::move(text));
  }

  Result<bool> isDirectory(const std::string& path) const override {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
      if (errno == ENOENT) return false;
      return sys::systemError("stat", path, errno);
    }
    if (!S_ISDIR(status.st_mode)) return Error("stat " + path + ": not a directory");
    return true;
  }
};

Error settingsError(std::string text) {
  return Error(std::move(text), ErrorKind::settings);
}

std::string nonEmpty(const opts::EnvironmentLookup& lookup, std::string_view name) {
  std::optional<std::string> value = lookup(name);
  return value ? *value : std::string();
}

// DOCKER_CONFIG, else ~/.docker; nullopt when there is neither.
std::optional<std::string> configDirectory(const opts::EnvironmentLookup& lookup,
                                           const HomeDirectoryLookup& caller_home) {
  std::string directory = nonEmpty(lookup, "DOCKER_CONFIG");
  if (!directory.empty()) {
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    return directory == "/" ? std::string() : directory;
  }
  std::optional<std::string> home = tildeDirectory(lookup, caller_home);
  if (!home) return std::nullopt;
  return *home + "/.docker";
}

Result<boost::json::object> parseObject(const std::string& path, const std::string& text) {
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(text, error);
  if (error) return settingsError("unable to read " + path + ": not JSON: " + error.message());
  if (!value.is_object()) return settingsError("unable to read " + path + ": not a JSON object");
  return std::move(value.as_object());
}

// The name config.json's currentContext holds; "" when it names none.
Result<std::string> currentContext(const std::string& path, const ConfigFiles& files) {
  Result<std::optional<std::string>> text = files.read(path);
  if (!text)
    return settingsError("unable to read the docker client's configuration: " +
                         text.error().text());
  if (!text.value()) return std::string();
  Result<boost::json::object> config = parseObject(path, **text);
  if (!config) return config.error();
  const boost::json::value* current = config->if_contains("currentContext");
  if (current == nullptr || current->is_null()) return std::string();
  if (!current->is_string()) {
    return settingsError("unable to read " + path + ": currentContext is not a string");
  }
  return std::string(current->as_string());
}

Result<ContextEndpoint> readContext(ContextEndpoint context, const std::string& config_dir,
                                    const ConfigFiles& files) {
  std::string prefix =
      "unable to use docker context `" + context.name + "` (" + context.chosen_by + "): ";
  std::string digest = sha256Hex(context.name);
  context.meta_path = config_dir + "/contexts/meta/" + digest + "/meta.json";
  const std::string& meta_path = context.meta_path;

  Result<std::optional<std::string>> text = files.read(meta_path);
  if (!text) return settingsError(prefix + text.error().text());
  if (!text.value())
    return settingsError(prefix + "there is no such context (no " + meta_path + ")");
  boost::system::error_code error;
  boost::json::value meta = boost::json::parse(**text, error);
  if (error) return settingsError(prefix + meta_path + " is not JSON: " + error.message());
  if (!meta.is_object()) return settingsError(prefix + meta_path + " is not a JSON object");

  // The store is keyed by the name's digest; a meta.json of another name is
  // a store that was put together by hand, and not the context asked for.
  const boost::json::value* name = meta.as_object().if_contains("Name");
  if (name == nullptr || !name->is_string() || name->as_string() != context.name) {
    return settingsError(prefix + meta_path + " does not describe a context of that name");
  }
  const boost::json::value* endpoints = meta.as_object().if_contains("Endpoints");
  const boost::json::value* docker = nullptr;
  if (endpoints != nullptr && endpoints->is_object()) {
    docker = endpoints->as_object().if_contains("docker");
  }
  if (docker == nullptr || !docker->is_object()) {
    return settingsError(prefix + "it has no docker endpoint (Endpoints.docker in " + meta_path +
                         ")");
  }
  const boost::json::object& endpoint = docker->as_object();
  const boost::json::value* host = endpoint.if_contains("Host");
  if (host == nullptr || !host->is_string() || host->as_string().empty()) {
    return settingsError(prefix + "its docker endpoint has no Host (" + meta_path + ")");
  }
  const boost::json::value* skip = endpoint.if_contains("SkipTLSVerify");
  if (skip != nullptr && !skip->is_null()) {
    if (!skip->is_bool()) {
      return settingsError(prefix + "SkipTLSVerify in " + meta_path + " is not true or false");
    }
    // The engine's certificate is always verified here; a context that asks
    // otherwise is refused rather than half obeyed.
    if (skip->as_bool()) {
      return settingsError(prefix +
                           "it skips the verification of the engine's certificate "
                           "(SkipTLSVerify in " +
                           meta_path + "), which this launcher never does");
    }
  }
  context.host = std::string(host->as_string());

  std::string tls_directory = config_dir + "/contexts/tls/" + digest + "/docker";
  Result<bool> has_tls = files.isDirectory(tls_directory);
  if (!has_tls) return settingsError(prefix + has_tls.error().text());
  if (has_tls.value()) context.tls_directory = std::move(tls_directory);
  return context;
}

}  // namespace

const ConfigFiles& systemConfigFiles() {
  static const SystemConfigFiles files;
  return files;
}

std::optional<std::string> tildeDirectory(const opts::EnvironmentLookup& lookup,
                                          const HomeDirectoryLookup& caller_home) {
  std::optional<std::string> home = nonEmpty(lookup, "HOME");
  if (home->empty()) home = caller_home();
  if (!home) return std::nullopt;
  std::string directory = *home;
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return directory == "/" ? std::string() : directory;
}

Result<std::optional<ContextEndpoint>> chooseContext(const opts::EnvironmentLookup& lookup,
                                                     const HomeDirectoryLookup& caller_home,
                                                     const ConfigFiles& files) {
  ContextEndpoint context;
  context.name = nonEmpty(lookup, "DOCKER_CONTEXT");
  context.chosen_by = "DOCKER_CONTEXT";
  if (context.name == "default") return std::optional<ContextEndpoint>();

  std::optional<std::string> config_dir = configDirectory(lookup, caller_home);
  if (context.name.empty()) {
    // Without a configuration directory there is no config.json to name a
    // context, so the default endpoint is what the client would use too.
    if (!config_dir) return std::optional<ContextEndpoint>();
    std::string config_path = *config_dir + "/config.json";
    Result<std::string> current = currentContext(config_path, files);
    if (!current) return current.error();
    if (current->empty() || current.value() == "default") return std::optional<ContextEndpoint>();
    context.name = std::move(current.value());
    context.chosen_by = "the currentContext of " + config_path;
  } else if (!config_dir) {
    return settingsError("unable to use docker context `" + context.name +
                         "` (DOCKER_CONTEXT): DOCKER_CONFIG and HOME are not set and the "
                         "caller's account has no home directory to find the contexts in");
  }
  Result<ContextEndpoint> read = readContext(std::move(context), *config_dir, files);
  if (!read) return read.error();
  return std::optional<ContextEndpoint>(std::move(read.value()));
}

}  // namespace vornex::engine
