// Encoding and binding of the plugin protocol's operation records.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "platform/json/bind.h"
#include "platform/json/encode.h"
#include "tools/remote/plugin-client/aggregate.h"
#include "tools/remote/plugin-client/connect.h"
#include "tools/remote/plugin-client/dataset_list.h"
#include "tools/remote/plugin-client/dataset_table.h"
#include "tools/remote/plugin-client/dsn.h"
#include "tools/remote/plugin-client/get_columns.h"
#include "tools/remote/plugin-client/get_rows.h"
#include "tools/remote/plugin-client/load_data.h"
#include "tools/remote/plugin-client/table_list.h"

namespace tools::plugin_client {
namespace {

namespace json = platform::json;
using types::ColumnInfo;
using types::ColumnType;
using types::DataType;
using types::Row;

// The forwarding reference takes temporaries as well as named records. A named record is passed on
// as itself, not as a copy, so changes that Marshal makes to it stay visible to the caller.
template <class T>
std::string MustMarshal(T&& v) {
  auto text = json::Marshal(v);
  // The message after << is evaluated only when the check fails, so error() is not called on a
  // success.
  EXPECT_TRUE(text) << text.error().Text();
  // EXPECT_TRUE does not stop the test; after a failure the empty text lets the caller's
  // comparison run and fail as well.
  return text.value_or("");
}

// Binds text into T and writes the record again.
template <class T>
std::string Rewrite(std::string_view text) {
  // A fresh record each time, so members that text does not mention come out with their defaults.
  T record;
  platform::Error err = json::BindBody(text, &record);
  EXPECT_FALSE(err) << err.Text();
  return MustMarshal(record);
}

TEST(Records, EmptyRecordsWriteEveryMemberInOrder) {
  struct Case {
    const char* name;
    // A function rather than a ready text: the record is encoded inside the loop, under the trace
    // with the case's name, so an encoding failure is reported with that name too.
    std::function<std::string()> write;
    const char* want;
  };
  // Unset members are still written: absent lists as null, numbers as 0, texts as "". The names
  // are part of the check, such as connectFields in DatasetListRequest against connect_fields
  // elsewhere.
  const Case cases[] = {
      {"ConnectRequest", [] { return MustMarshal(ConnectRequest{}); }, R"({"connect_fields":null})"},
      {"GetColumnsRequest", [] { return MustMarshal(GetColumnsRequest{}); },
       R"({"connect_fields":null,"query_fields":null})"},
      {"GetColumnsResponse", [] { return MustMarshal(GetColumnsResponse{}); },
       R"({"columns":null,"progress_type":null})"},
      {"LoadDataRequest", [] { return MustMarshal(LoadDataRequest{}); },
       R"({"connect_fields":null,"query_fields":null,"columns":null,"limit":0})"},
      {"DataChunk", [] { return MustMarshal(DataChunk{}); },
       R"({"data":null,"progress":0,"total":0,"complete":false,"error":""})"},
      {"DatasetListRequest", [] { return MustMarshal(DatasetListRequest{}); },
       R"({"connectFields":null,"queryFields":null})"},
      {"DatasetListResponse", [] { return MustMarshal(DatasetListResponse{}); },
       R"({"rows":null,"total":0})"},
      {"GetRowsRequest", [] { return MustMarshal(GetRowsRequest{}); },
       R"({"connect_fields":null,"query_fields":null,"limit":0,"offset":0,"order_by":"",)"
       R"("sort_order":0})"},
      {"GetRowsResponse", [] { return MustMarshal(GetRowsResponse{}); },
       R"({"rows":null,"total":0})"},
      {"GetAggregateRequest", [] { return MustMarshal(GetAggregateRequest{}); },
       R"({"connect_fields":null,"rule_group":null})"},
      {"GetAggregateResponse", [] { return MustMarshal(GetAggregateResponse{}); },
       R"({"rows":null})"},
      {"CountAggregateRequest", [] { return MustMarshal(CountAggregateRequest{}); },
       R"({"connect_fields":null,"rule_group":null})"},
      {"CountAggregateResponse", [] { return MustMarshal(CountAggregateResponse{}); },
       R"({"total":0})"},
      {"GetDSNRequest", [] { return MustMarshal(GetDSNRequest{}); }, R"({"connect_fields":null})"},
      {"GetDSNResponse", [] { return MustMarshal(GetDSNResponse{"host=db"}); },
       R"({"DSN":"host=db"})"},
      {"TableListRequest", [] { return MustMarshal(TableListRequest{}); },
       R"({"connect_fields":null,"offset":0,"limit":0})"},
      {"TableListResponse",
       [] {
         TableListResponse r;
         // emplace() first makes the optional list present; push_back needs a vector to exist.
         r.Table.emplace().push_back({"t", "public", std::vector<TableListResponseTableColumn>{
                                                         {"id", "int"}}});
         r.Count = 1;
         return MustMarshal(r);
       },
       R"({"rows":[{"name":"t","scheme":"public","columns":[{"name":"id","type":"int"}]}],)"
       R"("total":1})"},
      {"DatasetTableRequest", [] { return MustMarshal(DatasetTableRequest{}); },
       R"({"connect_fields":null,"query_fields":null})"},
      {"DatasetTableResponse",
       [] {
         DatasetTableResponse r;
         r.Columns.emplace().push_back(
             {"sum", std::vector<types::LabelLanguage>{{"ru", "Сумма"}, {"en", "Sum"}}});
         r.Rows.emplace().push_back({{"sum", json::Value(2.5)}, {"id", json::Value("a&b")}});
         r.Total = 1;
         return MustMarshal(r);
       },
       R"({"columns":[{"key":"sum","labels":[{"region":"ru","value":"Сумма"},)"
       R"({"region":"en","value":"Sum"}]}],"rows":[{"id":"a\u0026b","sum":2.5}],"total":1})"},
      {"Rule", [] { return MustMarshal(types::Rule{}); },
       R"({"table_name":null,"foreign_key":null,"join_table":null,"join_column":null,)"
       R"("join_type":null,"group":null,"column":null,"sort":null,"filter":null,"select":null,)"
       R"("limit":null,"offset":null})"},
      {"ResultDatasetList", [] { return MustMarshal(types::ResultDatasetList{"1", "Docs", true}); },
       R"({"id":"1","name":"Docs","next":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(), c.want);
  }
}

TEST(DataChunk, PresentEmptyRowsAreBracketsAndErrorIsAlwaysWritten) {
  DataChunk chunk;
  // Present but without rows, which gives [] where the untouched Data of the failed chunk below
  // gives null.
  chunk.Data = DataType::Empty();
  chunk.Progress = 10;
  chunk.Total = 20;
  chunk.Complete = true;
  EXPECT_EQ(MustMarshal(chunk), R"({"data":[],"progress":10,"total":20,"complete":true,"error":""})");

  // Only Error is set; the other members keep the defaults that a failure report requires.
  DataChunk failed;
  failed.Error = "getFileLink return status code: 403 Forbidden";
  EXPECT_EQ(MustMarshal(failed),
            R"({"data":null,"progress":0,"total":0,"complete":false,)"
            R"("error":"getFileLink return status code: 403 Forbidden"})");
}

TEST(DataChunk, NanEntryIsWrittenNullAndNulledInTheRow) {
  DataChunk chunk;
  // The NaN sits in the second entry, "a", which is written first because keys are sorted.
  chunk.Data.Add(Row{{"b", std::int64_t{1}}, {"a", std::nan("")}});
  EXPECT_EQ(MustMarshal(chunk),
            R"({"data":[{"a":null,"b":1}],"progress":0,"total":0,"complete":false,"error":""})");
  // Marshal also changed the record: the entry that held NaN now holds null. A caller that reads
  // the rows after encoding sees the replacement.
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(*chunk.Data.rows()[0].Find("a")));
}

TEST(DataChunk, RowKeysInByteOrderAndTextsEscaped) {
  GetRowsResponse response;
  response.Rows.Add(Row{{"10", std::string("<")}, {"2", std::int64_t{2}}, {"1", true}});
  response.Total = 1;
  EXPECT_EQ(MustMarshal(response), R"({"rows":[{"1":true,"10":"\u003c","2":2}],"total":1})");
}

TEST(GetRowsRequest, SortOrderOutsideEightBitsIsInvalid) {
  GetRowsRequest req;
  // BindBody returns an Error that is true on failure, so EXPECT_FALSE means that the binding
  // succeeded.
  EXPECT_FALSE(json::BindBody(R"({"sort_order":2,"limit":10})", &req));
  EXPECT_EQ(req.SortOrder, types::SortOrder::SortOrderDesc);
  EXPECT_EQ(req.Limit, 10);

  // A signed eight-bit integer ends at 127, so 300 is refused rather than cut down to fit. The
  // message names the record, the member and the underlying type.
  platform::Error err = json::BindBody(R"({"sort_order":300})", &req);
  EXPECT_EQ(err.Text(),
            "json: cannot unmarshal number 300 into Go struct field GetRowsRequest.sort_order of "
            "type int8");
}

TEST(DatasetListRequest, BindsOnlyCamelCaseNames) {
  DatasetListRequest snake;
  // Unknown names are no error; they are skipped, and both lists stay absent.
  ASSERT_FALSE(json::BindBody(
      R"({"connect_fields":[{"name":"login","value":"u"}],"query_fields":[{"name":"id"}]})",
      &snake));
  EXPECT_FALSE(snake.ConnectFields);
  EXPECT_FALSE(snake.QueryFields);
  // Looking up a field in an absent list gives an empty text, so callers need no check of their
  // own first.
  EXPECT_EQ(types::GetFieldValue(snake.ConnectFields, "login"), "");

  DatasetListRequest camel;
  // "queryfields" binds to queryFields because letter case is ignored. An underscore is not, which
  // is why connect_fields above finds no member.
  ASSERT_FALSE(json::BindBody(
      R"({"connectFields":[{"name":"login","value":"u"}],"queryfields":[{"name":"id","value":"7"}]})",
      &camel));
  EXPECT_EQ(types::GetFieldValue(camel.ConnectFields, "login"), "u");
  EXPECT_EQ(types::GetFieldValue(camel.QueryFields, "id"), "7");
}

TEST(GetColumnsResponse, WritesCapitalisedNamesAndReadsAnyCase) {
  GetColumnsResponse response;
  response.Columns = std::vector<ColumnInfo>{
      {"Дата", "0", "time.time", ColumnType::ColumnTypeDate},
      {"Sum", "1", "float64", ColumnType::ColumnTypeNumber}};
  response.ProgressType = types::ProgressType::ProgressTypeRows;
  const std::string text = MustMarshal(response);
  EXPECT_EQ(text,
            R"({"columns":[{"Name":"Дата","Path":"0","Type":"time.time","BaseType":2},)"
            R"({"Name":"Sum","Path":"1","Type":"float64","BaseType":1}],"progress_type":2})");

  // The same columns with lower-case and mixed-case names. Reading accepts each spelling, and
  // writing again yields the capitalised names of the first text.
  const std::string platform_form =
      R"({"columns":[{"name":"Дата","path":"0","type":"time.time","baseType":2},)"
      R"({"name":"Sum","path":"1","type":"float64","basetype":1}],"progress_type":2})";
  EXPECT_EQ(Rewrite<GetColumnsResponse>(platform_form), text);
}

TEST(LoadDataRequest, BindsThePlatformsRequest) {
  LoadDataRequest req;
  ASSERT_FALSE(json::BindBody(
      R"({"connect_fields":[{"name":"url","value":"https://r7.example"}],
          "query_fields":[{"name":"id","value":"42","multi_value":null}],
          "columns":[{"name":"A","path":"0","type":"string","baseType":0}],"limit":1000})",
      &req));
  EXPECT_EQ(types::GetFieldValue(req.ConnectFields, "url"), "https://r7.example");
  EXPECT_EQ(types::GetFieldValue(req.QueryFields, "id"), "42");
  // ASSERT rather than EXPECT, because the next line dereferences the optional and must not run
  // without a list.
  ASSERT_TRUE(req.Columns);
  EXPECT_EQ((*req.Columns)[0].Path, "0");
  EXPECT_EQ(req.Limit, 1000);

  // A fraction is refused for an integer member; 10.5 is not rounded to 10.
  EXPECT_EQ(json::BindBody(R"({"limit":10.5})", &req).Text(),
            "json: cannot unmarshal number 10.5 into Go struct field LoadDataRequest.limit of "
            "type int64");
  // The path in the message names the innermost record first, then the members that lead to the
  // value: columns, then BaseType. The quoted "1" is a string and is not converted to a number.
  EXPECT_EQ(json::BindBody(R"({"columns":[{"BaseType":"1"}]})", &req).Text(),
            "json: cannot unmarshal string into Go struct field ColumnInfo.columns.BaseType of "
            "type int64");
}

TEST(Aggregate, RulesRoundTripWithAnyValues) {
  // The text leaves out many members and puts limit before filter. Rewriting fills the gaps with
  // null or "" and restores the record's own order, in the nested child too.
  const std::string in =
      R"({"connect_fields":[],"rule_group":[{"table_name":["t"],"foreign_key":"fk","limit":5,)"
      R"("filter":[{"name":"a","action":"=","value":{"z":1,"a":[2,"x"]},"logical":"and",)"
      R"("group_uid":"g","child":[{"name":"b","value":3}]}]}]})";
  // Inside the free-form value the keys are sorted, so z, a becomes a, z, while the array [2,"x"]
  // keeps its order.
  EXPECT_EQ(Rewrite<GetAggregateRequest>(in),
            R"({"connect_fields":[],"rule_group":[{"table_name":["t"],"foreign_key":"fk",)"
            R"("join_table":null,"join_column":null,"join_type":null,"group":null,"column":null,)"
            R"("sort":null,"filter":[{"name":"a","action":"=","value":{"a":[2,"x"],"z":1},)"
            R"("logical":"and","group_uid":"g","child":[{"name":"b","action":"","value":3,)"
            R"("logical":"","group_uid":"","child":null}]}],"select":null,"limit":5,)"
            R"("offset":null}]})");
}

TEST(Aggregate, NonFiniteFloatInFreeFormRowsFails) {
  GetAggregateResponse response;
  // Unlike the rows of a DataChunk, where NaN turns into null, these free-form rows make the whole
  // encoding fail.
  response.Rows.emplace().push_back({{"b", json::Value(1.0)}, {"a", json::Value(std::nan(""))}});
  auto text = json::Marshal(response);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(), "json: unsupported value: NaN");

  // Replacing the one bad entry is enough for the same record to encode. The float 1.0 is written
  // as 1.
  response.Rows->front()["a"] = json::Value("ok");
  EXPECT_EQ(MustMarshal(response), R"({"rows":[{"a":"ok","b":1}]})");
}

}  // namespace
}  // namespace tools::plugin_client
