#pragma once

// The records of the file storage module's interface.

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/io/reader.h"
#include "platform/json/encode.h"

namespace tools::remote::storage_client {

// A stored file as the storage module describes it.
struct ResponseFileMeta {
  std::string RelativePath;
  std::string Name;
  std::string OriginalName;
  std::string BucketName;
  bool IsDirectory = false;
  // RFC 3339 text, as the module sends it.
  std::string CreateDate;
  bool IsTemporary = false;
  std::int64_t TimeToLiveNanoseconds = 0;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(Field("relative_path", &ResponseFileMeta::RelativePath),
                           Field("name", &ResponseFileMeta::Name),
                           Field("original_name", &ResponseFileMeta::OriginalName),
                           Field("bucket_name", &ResponseFileMeta::BucketName),
                           Field("is_directory", &ResponseFileMeta::IsDirectory),
                           Field("create_date", &ResponseFileMeta::CreateDate),
                           Field("is_temporary", &ResponseFileMeta::IsTemporary),
                           Field("time_to_live_nanoseconds",
                                 &ResponseFileMeta::TimeToLiveNanoseconds));
  }
};

// A file to upload. File is read once, from its start to its end, during the
// call; it is not owned and must outlive the call.
struct RequestPutFile {
  platform::io::Reader* File = nullptr;
  std::string Filename;
};

// A file to upload into temporary storage, kept for the given lifetime.
struct RequestPutFileTmp {
  RequestPutFile PutFile;
  std::int64_t TimeToLiveNanoseconds = 0;
};

struct RequestMakeTemporary {
  std::int64_t TimeToLiveNanoseconds = 0;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(
        Field("TimeToLiveNanoseconds", &RequestMakeTemporary::TimeToLiveNanoseconds));
  }
};

struct RequestMoveToStaticStorage {
  std::string RelativeStaticPath;
  std::string BucketName;
  std::string FileName;

  static constexpr auto JsonFields() {
    using platform::json::Field;
    return std::make_tuple(
        Field("relative_static_path", &RequestMoveToStaticStorage::RelativeStaticPath),
        Field("bucket_name", &RequestMoveToStaticStorage::BucketName),
        Field("file_name", &RequestMoveToStaticStorage::FileName));
  }
};

}  // namespace tools::remote::storage_client
