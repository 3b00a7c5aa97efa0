#pragma once
// The boundary between the launcher and its TLS module (vornex-tls.so), which
// carries tls.cpp and OpenSSL: a Unix-socket run never loads either.  The
// module exports one C function that returns this table; both sides are
// built from the same tree, and the version catches a module of another
// build.

#include "src/engine/tls.hpp"

namespace vornex::engine {

constexpr int kTlsModuleVersion = 1;

struct TlsModuleEntry {
  int version;
  decltype(&TlsClientConfig::load) load;
  decltype(&startTls) start;
};

// The module's file name, and where it is looked for, both relative to the
// directory of the running launcher (/proc/self/exe), never to anything in
// the environment: beside it (a build tree), then in the private
// program folder of an installed prefix (bin/vornex and libexec/vornex/vornex-tls.so).
constexpr const char* kTlsModuleName = "vornex-tls.so";
constexpr const char* kTlsModuleDirs[] = {"", "../libexec/vornex/"};
constexpr const char* kTlsModuleSymbol = "vornex_tls_module";

}  // namespace vornex::engine
