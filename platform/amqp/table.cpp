/*
 * Gives access to nested tables and arrays, and compares field values by content.
 */
#include "platform/amqp/table.h"

namespace platform::amqp {

const Table* FieldValue::AsTable() const {
  auto* p = std::get_if<std::shared_ptr<const Table>>(&v_);
  return p != nullptr ? p->get() : nullptr;
}

const FieldArray* FieldValue::AsArray() const {
  auto* p = std::get_if<std::shared_ptr<const FieldArray>>(&v_);
  return p != nullptr ? p->get() : nullptr;
}

bool FieldValue::operator==(const FieldValue& other) const {
  if (v_.index() != other.v_.index()) return false;
  // The variant's own comparison would compare shared_ptr addresses, so equal tables built
  // separately would differ.
  if (const Table* t = AsTable()) return *t == *other.AsTable();
  if (const FieldArray* a = AsArray()) return *a == *other.AsArray();
  return v_ == other.v_;
}

}  // namespace platform::amqp
