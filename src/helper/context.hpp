#pragma once
// The request context: taken once at start-up and passed to every engine
// request and task of the run.  The launcher only ever uses the background
// context, which is never cancelled and has no deadline.

namespace vornex {

class Context {
 public:
  static Context background() noexcept { return Context(); }

 private:
  Context() = default;
};

}  // namespace vornex
