// Content-header properties as a broker sends them (flags, texts, numbers and
// a headers field table of any nesting) go through rabbitmq-c's decoder and
// then through our conversion. Whatever we accept must encode again and
// decode to the same value; whatever we refuse must be refused with an error
// (too deep a table), never a crash.

#include <amqp.h>
#include <amqp_framing.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/amqp/internal/codec.h"

namespace {

struct Pool {
  Pool() { init_amqp_pool(&pool, 4096); }
  ~Pool() { empty_amqp_pool(&pool); }
  amqp_pool_t pool;
};

// Our encoding of p as rabbitmq-c writes it; empty when it does not fit.
std::vector<std::uint8_t> Encode(const platform::amqp::Properties& p, std::size_t size) {
  Pool pool;
  amqp_basic_properties_t encoded;
  if (platform::amqp::internal::EncodeProperties(p, &pool.pool, &encoded)) std::abort();
  std::vector<std::uint8_t> buf(size * 2 + 1024);
  int n = amqp_encode_properties(AMQP_BASIC_CLASS, &encoded, amqp_bytes_t{buf.size(), buf.data()});
  if (n < 0) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform::amqp;
  Pool pool;
  amqp_bytes_t in{size, const_cast<std::uint8_t*>(data)};
  void* decoded = nullptr;
  if (amqp_decode_properties(AMQP_BASIC_CLASS, &pool.pool, in, &decoded) != AMQP_STATUS_OK) return 0;
  auto props = internal::DecodeProperties(*static_cast<amqp_basic_properties_t*>(decoded));
  if (!props) return 0;

  // Our encoding must be stable: encode, decode, encode again gives the same
  // bytes (comparing bytes, not values, so that NaN payloads count as equal).
  std::vector<std::uint8_t> first = Encode(*props, size);
  if (first.empty()) return 0;  // grew past the buffer: nothing to compare
  Pool again_pool;
  void* again = nullptr;
  amqp_bytes_t written{first.size(), first.data()};
  if (amqp_decode_properties(AMQP_BASIC_CLASS, &again_pool.pool, written, &again) != AMQP_STATUS_OK) {
    std::abort();
  }
  auto round = internal::DecodeProperties(*static_cast<amqp_basic_properties_t*>(again));
  if (!round || Encode(*round, size) != first) std::abort();
  return 0;
}
