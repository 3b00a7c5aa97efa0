#include "src/pump/frame_splitter.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace vornex::pump {

namespace {

// A payload up to this size is held whole and handed out in one piece, so
// it reaches the console in one write; a longer one (the length field allows
// 4 GiB) goes out as it arrives, so memory stays bounded whatever the engine
// announces.
constexpr std::size_t kWholePayloadMaxBytes = std::size_t{1} << 20;

constexpr std::uint8_t kSystemErrorId = 3;

Error daemonError(std::string_view text) {
  return Error("error from daemon in stream: " + std::string(text));
}

}  // namespace

Status FrameSplitter::feed(std::string_view bytes, std::vector<Piece>& pieces) {
  if (failure_) return *failure_;
  while (!bytes.empty()) {
    if (!in_payload_) {
      if (!takeHeader(bytes)) break;
      if (auto started = startFrame(); !started) return started;
      continue;
    }
    if (auto taken = takePayload(bytes, pieces); !taken) return taken;
  }
  return Status::success();
}

Status FrameSplitter::finish(std::vector<Piece>& /*pieces*/) {
  // What is held is a frame the stream cut off: it stays unwritten, as the
  // engine never finished it.
  if (failure_) return *failure_;
  return Status::success();
}

bool FrameSplitter::takeHeader(std::string_view& bytes) {
  std::size_t count = std::min(kHeaderBytes - header_bytes_, bytes.size());
  std::memcpy(header_ + header_bytes_, bytes.data(), count);
  header_bytes_ += count;
  bytes.remove_prefix(count);
  return header_bytes_ == kHeaderBytes;
}

Status FrameSplitter::startFrame() {
  header_bytes_ = 0;
  auto byte = [&](int i) {
    return static_cast<std::size_t>(static_cast<unsigned char>(header_[i]));
  };
  id_ = static_cast<std::uint8_t>(header_[0]);
  if (id_ > kSystemErrorId) {
    return fail(Error("Unrecognized input header: " + std::to_string(static_cast<unsigned>(id_))));
  }
  payload_left_ = byte(4) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7);
  held_whole_ = payload_left_ <= kWholePayloadMaxBytes;
  held_.clear();
  if (payload_left_ == 0) {
    if (id_ == kSystemErrorId) return fail(daemonError(""));
    return Status::success();
  }
  in_payload_ = true;
  return Status::success();
}

Status FrameSplitter::takePayload(std::string_view& bytes, std::vector<Piece>& pieces) {
  std::string_view taken = bytes.substr(0, std::min(payload_left_, bytes.size()));
  bytes.remove_prefix(taken.size());
  payload_left_ -= taken.size();
  const bool complete = payload_left_ == 0;
  if (complete) in_payload_ = false;

  if (id_ == kSystemErrorId) {
    held_.append(taken.substr(0, std::min(taken.size(), kWholePayloadMaxBytes - held_.size())));
    if (complete) return fail(daemonError(held_));
    return Status::success();
  }

  const StreamTarget target = id_ == 2 ? StreamTarget::err : StreamTarget::out;
  if (!held_whole_ || (complete && held_.empty())) {
    // A long payload's piece, or a whole payload that one feed brought: no
    // copy held in between.
    handOut(target, taken, pieces);
    return Status::success();
  }
  if (held_.empty()) {
    try {
      held_.reserve(taken.size() + payload_left_);
    } catch (const std::bad_alloc&) {
      return fail(Error("no memory for a stream frame of " +
                        std::to_string(taken.size() + payload_left_) + " bytes"));
    }
  }
  held_.append(taken);
  if (complete) {
    handOut(target, std::move(held_), pieces);
    held_.clear();
  }
  return Status::success();
}

Status FrameSplitter::fail(Error error) {
  failure_ = std::move(error);
  held_.clear();
  held_.shrink_to_fit();
  return *failure_;
}

void FrameSplitter::handOut(StreamTarget target, std::string_view bytes,
                            std::vector<Piece>& pieces) {
  if (bytes.empty()) return;
  if (!pieces.empty() && pieces.back().target == target) {
    pieces.back().bytes.append(bytes);
  } else {
    pieces.push_back(Piece{target, std::string(bytes)});
  }
}

void FrameSplitter::handOut(StreamTarget target, std::string&& bytes, std::vector<Piece>& pieces) {
  if (bytes.empty()) return;
  if (!pieces.empty() && pieces.back().target == target) {
    pieces.back().bytes.append(bytes);
  } else {
    pieces.push_back(Piece{target, std::move(bytes)});
  }
}

}  // namespace vornex::pump
