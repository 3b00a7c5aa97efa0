// The TLS module's one export (see tls_module.hpp).
#include "src/engine/tls_module.hpp"

extern "C" __attribute__((visibility("default"))) const vornex::engine::TlsModuleEntry*
vornex_tls_module() {
  static const vornex::engine::TlsModuleEntry entry{vornex::engine::kTlsModuleVersion,
                                                    &vornex::engine::TlsClientConfig::load,
                                                    &vornex::engine::startTls};
  return &entry;
}
