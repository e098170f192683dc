/*
 * Converts field tables and message properties between the C++ types and rabbitmq-c's structs, in
 * both directions. Each direction is a pair of mutually recursive functions: the table function
 * walks the entries and hands each value to the value function, which calls back for a nested
 * table. Both directions count depth from 1 in the same way, so they accept the same nesting.
 * Encoding takes its entry arrays from the caller's pool, so an encoded table stays usable only
 * while that pool's contents do. The first failure is passed up and ends the whole conversion.
 */
#include "platform/amqp/internal/codec.h"

#include <cstring>
#include <type_traits>

namespace platform::amqp::internal {
namespace {

const Error kTooDeep = Errorf("amqp: field table nested deeper than {} levels", kMaxTableDepth);

// Returns null both for zero bytes and for a failed allocation, but sets err only for the failure,
// so callers test err and not the pointer. An empty table or array thus encodes as zero entries
// with a null pointer.
void* PoolAlloc(amqp_pool_t* pool, std::size_t n, Error& err) {
  if (n == 0) return nullptr;
  void* p = amqp_pool_alloc(pool, n);
  if (p == nullptr) err = Error::New("amqp: out of memory encoding a field table");
  return p;
}

Error EncodeValue(const FieldValue& v, amqp_pool_t* pool, int depth, amqp_field_value_t* out);

// After an error, out may be partly filled with num_entries already set, so its contents count
// only when the returned Error is empty.
Error EncodeTableAt(const Table& table, amqp_pool_t* pool, int depth, amqp_table_t* out) {
  if (depth > kMaxTableDepth) return kTooDeep;
  Error err;
  out->num_entries = static_cast<int>(table.size());
  out->entries = static_cast<amqp_table_entry_t*>(
      PoolAlloc(pool, sizeof(amqp_table_entry_t) * table.size(), err));
  if (err) return err;
  int i = 0;
  for (const auto& [key, value] : table) {
    out->entries[i].key = Bytes(key);
    // depth goes on unchanged: a scalar sits at its table's own level, and only a nested table or
    // array adds one.
    if (Error e = EncodeValue(value, pool, depth, &out->entries[i].value)) return e;
    ++i;
  }
  return {};
}

Error EncodeValue(const FieldValue& v, amqp_pool_t* pool, int depth, amqp_field_value_t* out) {
  // The target is often an array slot fresh from the pool, whose bytes may be left over from
  // earlier use. The void kind sets no value of its own and relies on this clearing.
  std::memset(out, 0, sizeof *out);
  return std::visit(
      [&](const auto& x) -> Error {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out->kind = AMQP_FIELD_KIND_VOID;
        } else if constexpr (std::is_same_v<T, bool>) {
          out->kind = AMQP_FIELD_KIND_BOOLEAN, out->value.boolean = x;
        } else if constexpr (std::is_same_v<T, std::int8_t>) {
          out->kind = AMQP_FIELD_KIND_I8, out->value.i8 = x;
        } else if constexpr (std::is_same_v<T, std::uint8_t>) {
          out->kind = AMQP_FIELD_KIND_U8, out->value.u8 = x;
        } else if constexpr (std::is_same_v<T, std::int16_t>) {
          out->kind = AMQP_FIELD_KIND_I16, out->value.i16 = x;
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
          out->kind = AMQP_FIELD_KIND_U16, out->value.u16 = x;
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          out->kind = AMQP_FIELD_KIND_I32, out->value.i32 = x;
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          out->kind = AMQP_FIELD_KIND_U32, out->value.u32 = x;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out->kind = AMQP_FIELD_KIND_I64, out->value.i64 = x;
        } else if constexpr (std::is_same_v<T, float>) {
          out->kind = AMQP_FIELD_KIND_F32, out->value.f32 = x;
        } else if constexpr (std::is_same_v<T, double>) {
          out->kind = AMQP_FIELD_KIND_F64, out->value.f64 = x;
        } else if constexpr (std::is_same_v<T, Decimal>) {
          out->kind = AMQP_FIELD_KIND_DECIMAL;
          // The scale counts decimal places: scale 2 with value 1234 stands for 12.34.
          out->value.decimal.decimals = x.scale;
          out->value.decimal.value = x.value;
        } else if constexpr (std::is_same_v<T, std::string>) {
          out->kind = AMQP_FIELD_KIND_UTF8, out->value.bytes = Bytes(x);
        } else if constexpr (std::is_same_v<T, platform::amqp::Bytes>) {
          // Unqualified Bytes is the helper that makes an amqp_bytes_t; the field type of the same
          // name needs its full qualifier in this namespace.
          out->kind = AMQP_FIELD_KIND_BYTES, out->value.bytes = Bytes(x.data);
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          out->kind = AMQP_FIELD_KIND_TIMESTAMP, out->value.u64 = x.seconds;
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const Table>>) {
          out->kind = AMQP_FIELD_KIND_TABLE;
          // EncodeTableAt checks the limit itself. A table holding an array that holds a table
          // reaches depths 1, 2 and 3.
          return EncodeTableAt(*x, pool, depth + 1, &out->value.table);
        } else {
          // Turns a new alternative of the variant into a build error until it gets a branch
          // above, instead of letting it be encoded as an array.
          static_assert(std::is_same_v<T, std::shared_ptr<const FieldArray>>);
          // Arrays count as a level just as tables do, but have no function of their own to check
          // it, so the test stands here, ahead of the allocation.
          if (depth + 1 > kMaxTableDepth) return kTooDeep;
          out->kind = AMQP_FIELD_KIND_ARRAY;
          Error err;
          out->value.array.num_entries = static_cast<int>(x->size());
          out->value.array.entries = static_cast<amqp_field_value_t*>(
              PoolAlloc(pool, sizeof(amqp_field_value_t) * x->size(), err));
          if (err) return err;
          for (std::size_t i = 0; i < x->size(); ++i) {
            if (Error e = EncodeValue((*x)[i], pool, depth + 1, &out->value.array.entries[i])) {
              return e;
            }
          }
        }
        return {};
      },
      v.value());
}

Result<FieldValue> DecodeValue(const amqp_field_value_t& v, int depth);

Result<Table> DecodeTableAt(const amqp_table_t& table, int depth) {
  if (depth > kMaxTableDepth) return Fail(kTooDeep);
  Table out;
  // With zero entries the pointer may be null, as the encoder leaves it; the loop then never reads
  // it and the result is an empty Table.
  for (int i = 0; i < table.num_entries; ++i) {
    auto value = DecodeValue(table.entries[i].value, depth);
    if (!value) return Fail(value.error());
    // A repeated key keeps its last value, as a map built entry by entry would.
    out.insert_or_assign(String(table.entries[i].key), std::move(*value));
  }
  return out;
}

// Each known kind returns from its case, so only an unknown one reaches the end. Unsigned 64-bit
// input becomes a signed value because the variant has no alternative for it: 5 stays 5, while
// 2^63 turns negative. Such a value is encoded again as I64.
Result<FieldValue> DecodeValue(const amqp_field_value_t& v, int depth) {
  switch (v.kind) {
    case AMQP_FIELD_KIND_BOOLEAN: return FieldValue(v.value.boolean != 0);
    case AMQP_FIELD_KIND_I8: return FieldValue(v.value.i8);
    case AMQP_FIELD_KIND_U8: return FieldValue(v.value.u8);
    case AMQP_FIELD_KIND_I16: return FieldValue(v.value.i16);
    case AMQP_FIELD_KIND_U16: return FieldValue(v.value.u16);
    case AMQP_FIELD_KIND_I32: return FieldValue(v.value.i32);
    case AMQP_FIELD_KIND_U32: return FieldValue(v.value.u32);
    case AMQP_FIELD_KIND_I64: return FieldValue(v.value.i64);
    // rabbitmq-c has no unsigned 64-bit kind on the wire but decodes 'l' as
    // I64; U64 only appears in values built by hand.
    case AMQP_FIELD_KIND_U64: return FieldValue(static_cast<std::int64_t>(v.value.u64));
    case AMQP_FIELD_KIND_F32: return FieldValue(v.value.f32);
    case AMQP_FIELD_KIND_F64: return FieldValue(v.value.f64);
    case AMQP_FIELD_KIND_DECIMAL:
      return FieldValue(Decimal{v.value.decimal.decimals, v.value.decimal.value});
    case AMQP_FIELD_KIND_UTF8: return FieldValue(String(v.value.bytes));
    case AMQP_FIELD_KIND_BYTES: return FieldValue(platform::amqp::Bytes{String(v.value.bytes)});
    case AMQP_FIELD_KIND_TIMESTAMP: return FieldValue(Timestamp{v.value.u64});
    case AMQP_FIELD_KIND_VOID: return FieldValue();
    case AMQP_FIELD_KIND_TABLE: {
      auto t = DecodeTableAt(v.value.table, depth + 1);
      if (!t) return Fail(t.error());
      return FieldValue(std::move(*t));
    }
    case AMQP_FIELD_KIND_ARRAY: {
      // Same rule as in the encoder: checked here for arrays, and in DecodeTableAt for tables.
      if (depth + 1 > kMaxTableDepth) return Fail(kTooDeep);
      FieldArray arr;
      arr.reserve(static_cast<std::size_t>(v.value.array.num_entries));
      for (int i = 0; i < v.value.array.num_entries; ++i) {
        auto item = DecodeValue(v.value.array.entries[i], depth + 1);
        if (!item) return Fail(item.error());
        arr.push_back(std::move(*item));
      }
      return FieldValue(std::move(arr));
    }
  }
  // Fails the whole table rather than dropping one entry. The kind is printed in hex, so a kind
  // byte of 90 reads 0x5a.
  return Fail(Errorf("amqp: unknown field kind {:#x}", static_cast<unsigned>(v.kind)));
}

}  // namespace

// The struct is returned by value, but its entries still point into the pool, which must not be
// recycled or emptied before the table has been used.
Result<amqp_table_t> EncodeTable(const Table& table, amqp_pool_t* pool) {
  amqp_table_t out{0, nullptr};
  if (Error e = EncodeTableAt(table, pool, 1, &out)) return Fail(e);
  return out;
}

Result<Table> DecodeTable(const amqp_table_t& table) { return DecodeTableAt(table, 1); }

// Absence is told by value: an empty string, or a zero delivery mode or priority, is not sent at
// all. An explicit priority of 0 therefore looks the same to the receiver as none. After an error
// props may already hold the text fields and must not be used.
Error EncodeProperties(const Properties& p, amqp_pool_t* pool, amqp_basic_properties_t* props) {
  std::memset(props, 0, sizeof *props);
  auto text = [&](const std::string& v, amqp_flags_t flag, amqp_bytes_t* field) {
    if (v.empty()) return;
    // The library writes only the properties whose flag is set; a field filled in without its flag
    // would be left out of the frame.
    props->_flags |= flag;
    *field = Bytes(v);
  };
  text(p.content_type, AMQP_BASIC_CONTENT_TYPE_FLAG, &props->content_type);
  text(p.content_encoding, AMQP_BASIC_CONTENT_ENCODING_FLAG, &props->content_encoding);
  text(p.correlation_id, AMQP_BASIC_CORRELATION_ID_FLAG, &props->correlation_id);
  text(p.reply_to, AMQP_BASIC_REPLY_TO_FLAG, &props->reply_to);
  text(p.expiration, AMQP_BASIC_EXPIRATION_FLAG, &props->expiration);
  text(p.message_id, AMQP_BASIC_MESSAGE_ID_FLAG, &props->message_id);
  text(p.type, AMQP_BASIC_TYPE_FLAG, &props->type);
  text(p.user_id, AMQP_BASIC_USER_ID_FLAG, &props->user_id);
  text(p.app_id, AMQP_BASIC_APP_ID_FLAG, &props->app_id);
  if (p.delivery_mode != 0) {
    props->_flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
    props->delivery_mode = p.delivery_mode;
  }
  if (p.priority != 0) {
    props->_flags |= AMQP_BASIC_PRIORITY_FLAG;
    props->priority = p.priority;
  }
  // Presence is decided by the optional and not by the number, so a timestamp of 0 seconds is
  // still sent.
  if (p.timestamp) {
    props->_flags |= AMQP_BASIC_TIMESTAMP_FLAG;
    props->timestamp = p.timestamp->seconds;
  }
  if (p.headers) {
    auto headers = EncodeTable(*p.headers, pool);
    if (!headers) return headers.error();
    // Set only once the table is encoded. A present but empty table also gets the flag, and so
    // arrives as an empty table and not as no headers.
    props->_flags |= AMQP_BASIC_HEADERS_FLAG;
    props->headers = *headers;
  }
  return {};
}

// Reads a field only when its flag is set, since the others carry no meaning; those keep the
// defaults of Properties. Text is copied into the result's own strings, so it does not depend on
// the library's buffers afterwards.
Result<Properties> DecodeProperties(const amqp_basic_properties_t& props) {
  Properties p;
  auto text = [&](amqp_flags_t flag, amqp_bytes_t field, std::string* out) {
    if (props._flags & flag) *out = String(field);
  };
  text(AMQP_BASIC_CONTENT_TYPE_FLAG, props.content_type, &p.content_type);
  text(AMQP_BASIC_CONTENT_ENCODING_FLAG, props.content_encoding, &p.content_encoding);
  text(AMQP_BASIC_CORRELATION_ID_FLAG, props.correlation_id, &p.correlation_id);
  text(AMQP_BASIC_REPLY_TO_FLAG, props.reply_to, &p.reply_to);
  text(AMQP_BASIC_EXPIRATION_FLAG, props.expiration, &p.expiration);
  text(AMQP_BASIC_MESSAGE_ID_FLAG, props.message_id, &p.message_id);
  text(AMQP_BASIC_TYPE_FLAG, props.type, &p.type);
  text(AMQP_BASIC_USER_ID_FLAG, props.user_id, &p.user_id);
  text(AMQP_BASIC_APP_ID_FLAG, props.app_id, &p.app_id);
  if (props._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) p.delivery_mode = props.delivery_mode;
  if (props._flags & AMQP_BASIC_PRIORITY_FLAG) p.priority = props.priority;
  if (props._flags & AMQP_BASIC_TIMESTAMP_FLAG) p.timestamp = Timestamp{props.timestamp};
  // One undecodable header fails the call, and the properties read so far are discarded with it.
  if (props._flags & AMQP_BASIC_HEADERS_FLAG) {
    auto headers = DecodeTable(props.headers);
    if (!headers) return Fail(headers.error());
    p.headers = std::move(*headers);
  }
  return p;
}

}  // namespace platform::amqp::internal
