/*
 * Pins down how two errors merge into one and how a recognised error is found again afterwards.
 * The cases put the wanted error alone, on either side and under a wrapper, then check that the
 * search returns that same error and not merely one with equal text.
 */
#include "connector/api/http/export-api/combined_error.h"

#include <gtest/gtest.h>

#include "connector/internal/plugin-use-case/export_records.h"

namespace export_api {
namespace {

using plugin_use_case::ColumnNumberMismatchError;
using plugin_use_case::ErrArchiveNotExistOrInUse;

TEST(Combine, KeepsASingleErrorAndJoinsTwo) {
  const platform::Error a = platform::Error::New("exporter failed");
  const platform::Error b = platform::Error::New("reader failed");
  EXPECT_FALSE(Combine({}, {}));
  EXPECT_TRUE(Combine(a, {}).SameAs(a));
  EXPECT_TRUE(Combine({}, b).SameAs(b));
  // The wrapper stays on its own side: the first text is "outer: exporter failed", and "; reader
  // failed" follows it.
  EXPECT_EQ(Combine(platform::Wrap(a, "outer"), b).Text(), "outer: exporter failed; reader failed");
}

TEST(Combine, RecognisedErrorsAreFoundOnEitherSide) {
  const platform::Error mismatch = plugin_use_case::NewColumnNumberMismatchError(3, 2);
  const platform::Error other = platform::Error::New("json: bad row");
  const platform::Error missing = platform::Wrap(ErrArchiveNotExistOrInUse, "open failed");
  struct Case {
    const char* name;
    platform::Error err;
  };
  // In the last case the search steps from the wrapper to its cause, finds no mismatch on the
  // first side and goes on to the second.
  const Case cases[] = {
      {"alone", platform::Wrap(mismatch, "exporter Export failed")},
      {"first side", Combine(platform::Wrap(mismatch, "exporter Export failed"), other)},
      {"second side", Combine(other, platform::Wrap(mismatch, "writeRow failed"))},
      {"wrapped combination", platform::Wrap(Combine(missing, mismatch), "outer failed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::Error found = FindWithPayload<ColumnNumberMismatchError>(c.err);
    EXPECT_TRUE(found.SameAs(mismatch)) << found.Text();
  }
  EXPECT_FALSE(FindWithPayload<ColumnNumberMismatchError>(Combine(other, missing)));

  EXPECT_TRUE(Contains(Combine(other, missing), ErrArchiveNotExistOrInUse));
  EXPECT_TRUE(Contains(Combine(missing, other), ErrArchiveNotExistOrInUse));
  EXPECT_TRUE(Contains(platform::Wrap(Combine(mismatch, missing), "outer"), ErrArchiveNotExistOrInUse));
  EXPECT_FALSE(Contains(Combine(mismatch, other), ErrArchiveNotExistOrInUse));
  // Equal text is not enough, since Contains compares with SameAs.
  EXPECT_FALSE(Contains(platform::Error::New("archive not exist or in use"), ErrArchiveNotExistOrInUse));
}

TEST(ColumnNumberMismatchError, NamesActualCountFirst) {
  // The arguments are expected, then actual, the reverse of the order in the text.
  const platform::Error err = plugin_use_case::NewColumnNumberMismatchError(3, 2);
  EXPECT_EQ(err.Text(), "got row with 2 columns, but expected 3");
  const auto* payload = platform::As<ColumnNumberMismatchError>(platform::Wrap(err, "x"));
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->NumOfColumnsExpected, 3);
  EXPECT_EQ(payload->NumOfColumnsActual, 2);
}

}  // namespace
}  // namespace export_api
