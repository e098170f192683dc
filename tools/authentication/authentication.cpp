/*
 * Carries an authenticated user in a context and renders it as Base64 text. One typed key links
 * the writer and the reader, so a value stored here is found again through the same key. The text
 * form builds on the reader: look up, marshal to JSON, then encode the bytes.
 */
#include "tools/authentication/authentication.h"

namespace tools::authentication {
namespace {

// The key "authenticationInfo".
const platform::ContextKey<types::AuthenticationInfo> kAuthenticationInfo;

// Three bytes become four characters of six bits each: "ann" is 0x616E6E, split into 24, 22, 57
// and 46, giving "YW5u". The casts to uint8_t matter where char is signed, since a byte above 0x7F
// would otherwise set the higher bits.
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint8_t>(in[i]) << 16 |
                      static_cast<std::uint8_t>(in[i + 1]) << 8 |
                      static_cast<std::uint8_t>(in[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three and "=". A 40-byte record thus
  // ends in "==" and takes 56 characters, which is what reserve computed.
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

platform::Context WithAuthenticationInfo(const platform::Context& ctx,
                                         types::AuthenticationInfo info) {
  return platform::WithTypedValue(ctx, kAuthenticationInfo, std::move(info));
}

// Absence is an ordinary result here, despite the name; a found record is returned as a copy.
std::optional<types::AuthenticationInfo> MustGetAuthenticatedInfo(const platform::Context& ctx) {
  const types::AuthenticationInfo* info = platform::TypedValue(ctx, kAuthenticationInfo);
  if (!info) return std::nullopt;
  return *info;
}

std::string MustGetAuthenticatedInfoAsBase64(const platform::Context& ctx) {
  std::optional<types::AuthenticationInfo> info = MustGetAuthenticatedInfo(ctx);
  return info ? ToBase64(*info) : std::string();
}

std::string ToBase64(const types::AuthenticationInfo& info) {
  // The record has no floats, so encoding cannot fail.
  return Base64(*platform::json::Marshal(info));
}

}  // namespace tools::authentication
