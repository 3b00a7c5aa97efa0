#pragma once
// An engine client for unit tests that never touches a socket: every call
// succeeds with an empty answer, except attachExec, which has no connection to
// give.  A test derives from it and overrides the calls it scripts or records.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/engine/client.hpp"

namespace vornex::test_support {

class StubEngine : public engine::EngineClient {
 public:
  Status probeEngine() override { return Status::success(); }
  Result<std::vector<engine::ContainerSummary>> listContainers(const engine::Filters&) override {
    return std::vector<engine::ContainerSummary>{};
  }
  Status inspectContainer(std::string_view) override { return Status::success(); }
  Result<std::string> createExec(std::string_view, std::string_view) override {
    return std::string("exec");
  }
  Result<std::shared_ptr<engine::AttachedConnection>> attachExec(std::string_view, bool) override {
    return Error("not attached in this test");
  }
  Status resizeExec(std::string_view, unsigned, unsigned) override { return Status::success(); }
  Result<engine::ExecInspect> inspectExec(std::string_view) override {
    return engine::ExecInspect{};
  }
};

}  // namespace vornex::test_support
