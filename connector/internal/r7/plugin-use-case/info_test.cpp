/*
 * Pins the JSON encoding of the connector's descriptor. The test sets the version, encodes two
 * separate Info results, and compares the first with the expected text and then with the second.
 * Since the comparison is by bytes, a change to a label, a field's order or a null in place of an
 * empty value fails it.
 */
#include <gtest/gtest.h>

#include "connector/internal/r7/plugin-use-case/use_case.h"
#include "platform/json/encode.h"
#include "tools/version.h"

namespace r7::plugin_use_case {
namespace {

// The descriptor as the platform receives it, byte for byte.
constexpr std::string_view kDescriptor =
    R"({"plugin_name":"r7-office","datasource_types":[{"name":"r7","logo_link":"/static/connectors/r7.svg","title":"","translation":[{"region":"ru","value":"Р7-офис"},{"region":"en","value":"R7-office"}]}],"version":"2.5.1","type":["source"],"source_type":"","cache_type":"","status":false,"connect_fields":[)"
    R"({"labels":[{"region":"ru","value":"Адрес сервера"},{"region":"en","value":"Server address"}],"placeholder":null,"help":null,"string_format_parameters":null,"type":"string","name":"address","value":"","multi_value":null,"file_type":null,"validation":[{"type":"required","value":""}],"keep_secure":false},)"
    R"({"labels":[{"region":"ru","value":"Логин"},{"region":"en","value":"Login"}],"placeholder":null,"help":null,"string_format_parameters":null,"type":"string","name":"login","value":"","multi_value":null,"file_type":null,"validation":[{"type":"required","value":""}],"keep_secure":false},)"
    R"({"labels":[{"region":"ru","value":"Пароль"},{"region":"en","value":"Password"}],"placeholder":null,"help":null,"string_format_parameters":null,"type":"password","name":"password","value":"","multi_value":null,"file_type":null,"validation":[{"type":"required","value":""}],"keep_secure":true}],)"
    R"("additional_connect_fields":null,"query_view":3,"query_fields":null})";

TEST(Info, DescriptorBytes) {
  // Must come before Info, which reads the version when called; the expected text holds this same
  // number.
  tools::SetVersion("2.5.1");
  // No file service is given: Info never calls service(), which stops the process when there is
  // none.
  UseCase uc;
  auto first = platform::json::Marshal(uc.Info(platform::Background()));
  auto second = platform::json::Marshal(uc.Info(platform::Background()));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, kDescriptor);
  EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace r7::plugin_use_case
