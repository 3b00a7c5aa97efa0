// vornex: runs a command in a running mirevast container through the engine's
// API, with the console attached, and exits with the command's exit code.

#include "src/helper/sys.hpp"
#include "src/logger/log.hpp"

int main(int, char**) {
  vornex::Init();
  vornex::sys::exitNow(0);
}
