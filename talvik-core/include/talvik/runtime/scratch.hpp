#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// Per-thread buffers for the intermediate texts of the
// unit kernels (normalized text before the trie, decoded bytes before the code
// replacement), so that a call on a short text allocates nothing. A kernel
// that calls another takes a second buffer; a buffer grown past kKeep code
// points is freed when released, so one huge text does not pin its memory.
namespace talvik::scratch {

class Buffer {
 public:
  Buffer() noexcept {
    std::vector<std::u32string>& pool = free_list();
    if (!pool.empty()) {
      text_ = std::move(pool.back());
      pool.pop_back();
    }
    text_.clear();
  }
  ~Buffer() {
    std::vector<std::u32string>& pool = free_list();
    if (text_.capacity() <= kKeep && pool.size() < kPooled) pool.push_back(std::move(text_));
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  [[nodiscard]] std::u32string& text() noexcept { return text_; }

  // Empties it now; memory that the pool would not keep is freed at once.
  void clear() noexcept {
    if (text_.capacity() > kKeep) {
      std::u32string().swap(text_);
    } else {
      text_.clear();
    }
  }

 private:
  static constexpr std::size_t kKeep = std::size_t{1} << 20;
  static constexpr std::size_t kPooled = 4;

  // Reserved once per thread, so returning a buffer never allocates.
  static std::vector<std::u32string>& free_list() noexcept {
    thread_local std::vector<std::u32string> pool = [] {
      std::vector<std::u32string> v;
      v.reserve(kPooled);
      return v;
    }();
    return pool;
  }

  std::u32string text_;
};

}  // namespace talvik::scratch
