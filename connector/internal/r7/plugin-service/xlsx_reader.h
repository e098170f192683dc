#pragma once

// The XLSX branch of the file service: the columns of a workbook's first
// sheet (its row 1 names them) and the stream of its further rows.

#include "connector/internal/r7/plugin-service/service.h"

namespace plugin_service {

// The header names of the first sheet with their types. Reads the whole
// download, which it closes; reads the sheet only until every column has a
// type. progress_type is left absent.
[[nodiscard]] platform::Result<tools::plugin_client::GetColumnsResponse> GetColumnsXLSX(
    const platform::Context& ctx, FileParams params);

// Sends the rows of the first sheet after row 1 to res.DataChan in chunks of
// params.Limit rows, then a final chunk marked complete; a failure goes to
// res.ErrorChan instead. Values of "time.time" columns become points in
// time, cells with a time format their shown text, the rest their stored
// text. Ends quietly when ctx ends. Closes the download.
void ReadXLSX(const platform::Context& ctx, FileParams params, ResParams res);

// The largest workbook read, in bytes.
inline constexpr std::size_t kMaxWorkbookBytes = std::size_t{1} << 30;

}  // namespace plugin_service
