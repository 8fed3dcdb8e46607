// Cryptographic helpers over OpenSSL: random values, SHA-256, HMAC and
// base64url. All functions are safe to call from several threads.
#pragma once

#include <string>
#include <string_view>

namespace lorvane::util {

// n bytes from the operating system's cryptographic random source.
std::string RandomBytes(size_t n);
// n characters drawn uniformly from [a-z0-9] (record ids use 15).
std::string RandomAlnum(size_t n);
// 2n lower-case hexadecimal characters from n random bytes.
std::string RandomHex(size_t n);

// Lower-case hexadecimal SHA-256 of data.
std::string Sha256Hex(std::string_view data);
std::string HexEncode(std::string_view bytes);

enum class HmacAlgo { kSha256, kSha384, kSha512 };
// Raw HMAC digest of data under key.
std::string Hmac(HmacAlgo algo, std::string_view key, std::string_view data);
// Constant-time comparison of two byte strings.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

std::string Base64UrlEncode(std::string_view bytes);  // no padding
// Decodes unpadded base64url in its one canonical form, the form tokens
// carry: only A-Z, a-z, 0-9, "-" and "_", no "=", and the unused low bits of
// the last character zero. False on any other text, so that no two texts
// decode to the same bytes.
bool Base64UrlDecode(std::string_view text, std::string* out);

}  // namespace lorvane::util
