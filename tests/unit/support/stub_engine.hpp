#pragma once
// An engine client for unit tests that never touches a socket: every call
// succeeds with an empty answer, except AttachExec, which has no connection to
// give.  A test derives from it and overrides the calls it scripts or records.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/client.hpp"

namespace vornex::test_support {

class StubEngine : public engine::EngineClient {
 public:
  Status ProbeEngine(const Context&) override { return Status::success(); }
  Result<std::vector<engine::ContainerSummary>> ListContainers(const Context&,
                                                               const engine::Filters&) override {
    return std::vector<engine::ContainerSummary>{};
  }
  Status InspectContainer(const Context&, std::string_view) override { return Status::success(); }
  Result<std::string> CreateExec(const Context&, std::string_view, std::string_view) override {
    return std::string("exec");
  }
  Result<std::shared_ptr<engine::AttachedConnection>> AttachExec(const Context&, std::string_view,
                                                                 bool) override {
    return Error("not attached in this test");
  }
  Status ResizeExec(const Context&, std::string_view, unsigned, unsigned) override {
    return Status::success();
  }
  Result<engine::ExecInspect> InspectExec(const Context&, std::string_view) override {
    return engine::ExecInspect{};
  }
};

}  // namespace vornex::test_support
