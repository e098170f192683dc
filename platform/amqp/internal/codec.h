#pragma once

// Conversion between our Table/Properties values and rabbitmq-c's structures.
// Encoding allocates from an amqp_pool_t that must outlive the result's use;
// decoding copies everything out. Nesting deeper than kMaxTableDepth is
// refused both ways.

#include <amqp.h>

#include "platform/amqp/message.h"
#include "platform/amqp/table.h"
#include "platform/errors/error.h"

namespace platform::amqp::internal {

Result<amqp_table_t> EncodeTable(const Table& table, amqp_pool_t* pool);
Result<Table> DecodeTable(const amqp_table_t& table);

// Sets props' fields and _flags from p (only the set properties).
Error EncodeProperties(const Properties& p, amqp_pool_t* pool, amqp_basic_properties_t* props);
Result<Properties> DecodeProperties(const amqp_basic_properties_t& props);

inline amqp_bytes_t Bytes(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}
inline std::string String(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

}  // namespace platform::amqp::internal
