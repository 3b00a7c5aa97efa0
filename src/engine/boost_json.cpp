// Boost.JSON compiled into the launcher rather than loaded from
// libboost_json.so: one library fewer to map and bind at every start.  This
// is the library's documented header-only mode, in exactly one translation
// unit of the program.
#include <boost/json/src.hpp>
