#pragma once

#include <string>
#include <string_view>

namespace kep::shell {

// Cuts a byte stream into lines without their line feeds. Complete lines inside one chunk
// are handed over without copying; only a line that spans chunks is gathered, so memory
// grows with the longest line, never with the whole stream.
class LineSplitter {
 public:
  template <class F>
  void feed(std::string_view chunk, F&& emit) {
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending_.append(chunk);
        return;
      }
      if (pending_.empty()) {
        emit(chunk.substr(0, nl));
      } else {
        pending_.append(chunk.substr(0, nl));
        emit(std::string_view(pending_));
        release();
      }
      chunk.remove_prefix(nl + 1);
    }
  }

  // The last line when the stream did not end with a line feed.
  template <class F>
  void finish(F&& emit) {
    if (!pending_.empty()) emit(std::string_view(pending_));
    release();
  }

 private:
  // Empties the buffer, giving back the memory of an unusually long line.
  void release() {
    if (pending_.capacity() > (4u << 20)) {
      std::string().swap(pending_);
    } else {
      pending_.clear();
    }
  }

  std::string pending_;
};

}  // namespace kep::shell
