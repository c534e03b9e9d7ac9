/*
 * Decompresses gzip input as a producer and consumer pair. The constructor starts a thread that
 * decodes member after member into fixed-size chunks and publishes each full one to a ready queue.
 * next() hands those chunks out one at a time and returns the previous one to a free list. One
 * mutex and one condition variable guard all shared state, and take_free blocks the producer once
 * chunk_count chunks exist and none has come back, which bounds memory. Only the first error
 * message is kept, and either ISA-L or zlib does the decoding, chosen at build time.
 */
#include "gzip_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#if VARLO_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#else
#include <zlib.h>
#endif

namespace varlo::updater::detail {
namespace {

// Input is fed at most 1 GiB per call so the count fits the decoders' 32-bit fields; larger input
// goes in slices.
constexpr std::size_t max_feed = std::size_t{1} << 30;  // the decoders count input in 32 bits

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::uint32_t read_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

GzipStream::GzipStream(std::span<const std::uint8_t> input) : input_(input) {
  // The thread starts in the body, after every member is constructed, since produce() uses them at
  // once.
  thread_ = std::thread([this] { produce(); });
}

GzipStream::~GzipStream() {
  {
    std::lock_guard lock(mutex_);
    // Setting stopped_ under the lock and then notifying wakes a producer waiting in take_free;
    // its false answer makes decompress return.
    stopped_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void GzipStream::produce() {
  bool ok = false;
  try {
    ok = decompress();
  } catch (const std::exception& e) {
    fail(e.what());
  }
  {
    std::lock_guard lock(mutex_);
    // The generic message is used only when no specific error was recorded and the consumer did
    // not stop the work; a stop leaves the error empty.
    if (!ok && error_.empty() && !stopped_) error_ = "the update archive cannot be decompressed";
    done_ = true;
  }
  changed_.notify_all();
}

bool GzipStream::take_free(Chunk& out) {
  std::unique_lock lock(mutex_);
  // Waits while all chunk_count chunks are allocated and none is free.
  changed_.wait(lock, [&] { return stopped_ || !free_.empty() || allocated_ < chunk_count; });
  if (stopped_) return false;
  if (!free_.empty()) {
    out = std::move(free_.back());
    free_.pop_back();
  } else {
    ++allocated_;
    // The lock is released before the allocation so the consumer is not held up by it.
    lock.unlock();
    out.data = std::make_unique<std::uint8_t[]>(chunk_size);
  }
  out.size = 0;
  return true;
}

void GzipStream::publish(Chunk chunk) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(chunk));
  }
  changed_.notify_all();
}

void GzipStream::fail(std::string message) {
  std::lock_guard lock(mutex_);
  if (error_.empty()) error_ = std::move(message);
}

std::span<const std::uint8_t> GzipStream::next() {
  std::unique_lock lock(mutex_);
  // Returning the held chunk and notifying lets a producer blocked in take_free go on; the span
  // handed out last time becomes invalid here.
  if (held_.data) free_.push_back(std::move(held_));
  changed_.notify_all();
  changed_.wait(lock, [&] { return ready_head_ < ready_.size() || done_; });
  // Once an error is set, ready chunks are no longer handed out, so output decoded before the
  // failure is not read.
  if (ready_head_ == ready_.size() || !error_.empty()) return {};
  held_ = std::move(ready_[ready_head_++]);
  // Resetting the queue when it is drained keeps ready_ from growing without bound.
  if (ready_head_ == ready_.size()) {
    ready_.clear();
    ready_head_ = 0;
  }
  return {held_.data.get(), held_.size};
}

std::string GzipStream::finish() {
  // Draining gives chunks back, so the producer can decode to the end and run every member's
  // checks instead of blocking.
  while (!next().empty()) {
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return error_;
}

std::string GzipStream::error() {
  std::lock_guard lock(mutex_);
  return error_;
}

// One member after another. Each member's trailer is checked by the decoder (CRC-32 and the
// length modulo 2^32); the length is checked here once more against what came out.
bool GzipStream::decompress() {
  // Offset of the current member within input_.
  std::size_t pos = 0;
  Chunk chunk;
  if (!take_free(chunk)) return false;
#if VARLO_HAVE_ISAL
  auto state = std::make_unique<inflate_state>();
#else
  z_stream z{};
  // 16 + MAX_WBITS makes zlib expect and check a gzip header and trailer.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    fail("the gzip decoder cannot start");
    return false;
  }
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
#endif
  for (bool first = true;; first = false) {
    const std::span<const std::uint8_t> rest = input_.subspan(pos);
    // After the first member, only zero padding may remain. An empty rest counts as all zero, so
    // input that ends right after a member also ends the loop.
    if (!first && all_zero(rest)) break;
    // Every member must begin with the gzip magic bytes.
    if (rest.size() < 2 || rest[0] != 0x1f || rest[1] != 0x8b) {
      fail(first ? "the update archive is not gzip-compressed"
                 : "the update archive has data after the end of its gzip stream");
      return false;
    }
    std::uint64_t member_out = 0;
#if VARLO_HAVE_ISAL
    isal_inflate_init(state.get());
    // With the gzip flag, ISA-L parses the header and checks the CRC-32 in the trailer.
    state->crc_flag = ISAL_GZIP;
    const std::uint8_t* in = rest.data();
    std::size_t in_left = rest.size();
    for (;;) {
      // The next slice is given only when the decoder has used up the previous one.
      if (state->avail_in == 0 && in_left > 0) {
        const std::size_t feed = std::min(in_left, max_feed);
        state->next_in = const_cast<std::uint8_t*>(in);
        state->avail_in = static_cast<std::uint32_t>(feed);
        in += feed;
        in_left -= feed;
      }
      state->next_out = chunk.data.get() + chunk.size;
      state->avail_out = static_cast<std::uint32_t>(chunk_size - chunk.size);
      const std::uint32_t before = state->avail_out;
      const int rc = isal_inflate(state.get());
      const std::size_t produced = before - state->avail_out;
      chunk.size += produced;
      member_out += produced;
      if (rc == ISAL_INCORRECT_CHECKSUM) {
        fail("the update archive is corrupt: a gzip checksum does not match");
        return false;
      }
      if (rc != ISAL_DECOMP_OK) {
        fail("the update archive is corrupt: invalid gzip data");
        return false;
      }
      // A full chunk goes to the consumer and an empty one replaces it; false from take_free means
      // the consumer stopped.
      if (chunk.size == chunk_size) {
        publish(std::move(chunk));
        if (!take_free(chunk)) return false;
      }
      if (state->block_state == ISAL_BLOCK_FINISH) break;
      // No input left, nothing produced and no end block reached means the member ended early.
      if (state->avail_in == 0 && in_left == 0 && produced == 0) {
        fail("the update archive is truncated");
        return false;
      }
    }
    // Bytes the decoder read ahead but did not use belong to what follows.
    const std::size_t unused = state->avail_in + in_left + static_cast<std::size_t>(state->read_in_length / 8);
    const std::size_t used = rest.size() - unused;
#else
    // The stream is reset and reused for each later member. A failure returns false without a
    // message, so produce() supplies the generic one.
    if (!first && inflateReset(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(rest.data());
    std::size_t in_left = rest.size();
    // avail_in starts at zero so the first pass feeds the first slice; next_in is set once because
    // zlib advances it itself.
    z.avail_in = 0;
    for (;;) {
      if (z.avail_in == 0 && in_left > 0) {
        const std::size_t feed = std::min(in_left, max_feed);
        z.avail_in = static_cast<uInt>(feed);
        in_left -= feed;
      }
      z.next_out = chunk.data.get() + chunk.size;
      z.avail_out = static_cast<uInt>(chunk_size - chunk.size);
      const uInt before = z.avail_out;
      const int rc = inflate(&z, Z_NO_FLUSH);
      const std::size_t produced = before - z.avail_out;
      chunk.size += produced;
      member_out += produced;
      if (chunk.size == chunk_size) {
        publish(std::move(chunk));
        if (!take_free(chunk)) return false;
      }
      if (rc == Z_STREAM_END) break;
      // zlib reports a trailer mismatch only through its message text, so a message mentioning
      // "check" is told apart from other corrupt data.
      if (rc == Z_DATA_ERROR && z.msg != nullptr && std::strstr(z.msg, "check") != nullptr) {
        fail("the update archive is corrupt: a gzip checksum does not match");
        return false;
      }
      // Z_BUF_ERROR with all input consumed means the stream ended early; with input left it only
      // means the output chunk was full.
      if (rc == Z_BUF_ERROR && z.avail_in == 0 && in_left == 0) {
        fail("the update archive is truncated");
        return false;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        fail("the update archive is corrupt: invalid gzip data");
        return false;
      }
    }
    // Bytes of this member the decoder consumed, trailer included.
    const std::size_t used = rest.size() - (z.avail_in + in_left);
#endif
    // The trailer's last four bytes hold the uncompressed length modulo 2^32; for example, a 5 GiB
    // member must store 1 GiB. used < 8 keeps the read inside the member.
    if (used < 8 || read_le32(rest.data() + used - 4) != static_cast<std::uint32_t>(member_out)) {
      fail("the update archive is corrupt: a gzip length does not match");
      return false;
    }
    pos += used;
  }
  // The last, partly filled chunk is published; produce() then sets done_ so next() can report the
  // end.
  if (chunk.size > 0) publish(std::move(chunk));
  return true;
}

}  // namespace varlo::updater::detail
