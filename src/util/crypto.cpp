/*
 * Wraps OpenSSL's random source, SHA-256 and HMAC, and converts between raw bytes and their
 * hexadecimal or base64url text. Digests and random bytes travel as std::string, which may hold
 * NUL bytes, so lengths come from the string and not from a terminator. The functions share no
 * mutable state; RandomAlnum and RandomHex both draw on RandomBytes, which ends the process rather
 * than return bytes that are not random.
 */
#include "util/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>

namespace lorvane::util {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::abort();  // no entropy: nothing safe can be done
  }
  return out;
}

std::string RandomAlnum(size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof(kAlphabet) - 1;  // 36
  // 256 % 36 is 4, so the limit is 252. Bytes 252 to 255 are skipped; otherwise they would map to
  // "a" to "d" and make those four more frequent.
  constexpr unsigned kLimit = 256 - (256 % kSize);   // reject to stay uniform
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // Twice the need usually leaves enough after rejection; if not, the loop draws another batch.
    std::string bytes = RandomBytes(n * 2);
    for (unsigned char c : bytes) {
      if (c >= kLimit) continue;
      out.push_back(kAlphabet[c % kSize]);
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would give a negative table index. Byte 0xA7 becomes "a7".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string RandomHex(size_t n) { return HexEncode(RandomBytes(n)); }

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return HexEncode(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

std::string Hmac(HmacAlgo algo, std::string_view key, std::string_view data) {
  const EVP_MD* md = algo == HmacAlgo::kSha256   ? EVP_sha256()
                     : algo == HmacAlgo::kSha384 ? EVP_sha384()
                                                 : EVP_sha512();
  // Sized for the largest digest; len then receives the real size: 32, 48 or 64 bytes.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both sides, so unequal sizes must be turned away first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Base64UrlEncode(std::string_view bytes) {
  static constexpr char kTable[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kTable[(v >> 18) & 63]);
    out.push_back(kTable[(v >> 12) & 63]);
    out.push_back(kTable[(v >> 6) & 63]);
    out.push_back(kTable[v & 63]);
  }
  if (i + 1 == bytes.size()) {
    // One byte left gives two characters: 0x4D yields the indexes 19 and 16, "TQ".
    unsigned v = at(i) << 16;
    out.push_back(kTable[(v >> 18) & 63]);
    out.push_back(kTable[(v >> 12) & 63]);
  } else if (i + 2 == bytes.size()) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kTable[(v >> 18) & 63]);
    out.push_back(kTable[(v >> 12) & 63]);
    out.push_back(kTable[(v >> 6) & 63]);
  }
  return out;
}

bool Base64UrlDecode(std::string_view text, std::string* out) {
  out->clear();
  // A single leftover character cannot encode a byte.
  if (text.size() % 4 == 1) return false;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    unsigned v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return false;
    // Fewer than 8 bits wait between characters, so 16 bits hold all that is still needed. "TQ"
    // gives 1232 in 12 bits: the top 8 are 0x4D and the last 4 are zero. "TR" leaves a 1 there and
    // is refused, with the decoded byte already in *out.
    buffer = ((buffer << 6) | v) & 0xFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // The bits of the last character that carry no byte must be zero.
  return (buffer & ((1u << bits) - 1)) == 0;
}

}  // namespace lorvane::util
