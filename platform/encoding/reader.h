#pragma once

// Text read through a character-set decoder: an io::Reader that yields the
// UTF-8 form of another reader's bytes, decoded on the fly in bounded
// buffers. Not thread-safe; owned by one task.

#include <memory>
#include <string_view>

#include "platform/encoding/decoder.h"
#include "platform/io/reader.h"

namespace platform::encoding {

// The text of inner decoded from the named character set (see NewDecoder),
// or nullptr when the name asks for no decoding: read inner itself then.
// inner must outlive the returned reader. Its Read takes an output of any
// size (outputs of at least Decoder::kMinOutput bytes are decoded into
// directly), returns 0 only at the end of the data or for an empty output,
// and fails with inner's failures.
std::unique_ptr<io::Reader> NewDecodingReader(io::Reader& inner, std::string_view charset);

}  // namespace platform::encoding
