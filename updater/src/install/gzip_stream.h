#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace varlo::updater::detail {

// Decompresses an in-memory gzip file (one or more members, each with its CRC-32 and length
// checked, then nothing but zero bytes) on a thread of its own, handing the output over in
// chunks through a bounded queue: at most `chunk_count` chunks of `chunk_size` bytes exist.
class GzipStream {
 public:
  static constexpr std::size_t chunk_size = std::size_t{1} << 20;
  static constexpr std::size_t chunk_count = 16;

  explicit GzipStream(std::span<const std::uint8_t> input);
  ~GzipStream();  // stops the decompression and waits for its thread
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // The next chunk; it stays valid until the next call. Empty at the end of the output and
  // after an error.
  std::span<const std::uint8_t> next();

  // Reads the rest of the output (so every member's check runs), waits for the thread and
  // answers the first error, or an empty text when the whole input was sound.
  std::string finish();

  // The error known so far, without waiting; final once next() has answered an empty chunk.
  std::string error();

 private:
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
  };

  void produce();
  bool decompress();
  // Producer side: a chunk to fill (false when stopped), and its hand-over.
  bool take_free(Chunk& out);
  void publish(Chunk chunk);
  void fail(std::string message);

  std::span<const std::uint8_t> input_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Chunk> free_;
  std::vector<Chunk> ready_;  // a FIFO: taken from `ready_head_`
  std::size_t ready_head_ = 0;
  std::size_t allocated_ = 0;
  bool done_ = false;     // the producer has finished (successfully or not)
  bool stopped_ = false;  // the consumer gave up
  std::string error_;
  Chunk held_;  // the chunk the consumer is reading
  std::thread thread_;
};

}  // namespace varlo::updater::detail
