/*
 * Runs Lua scripts by their hash and builds the hashed names of shared keys. Both rest on Digest,
 * which turns bytes into lower-case hex through OpenSSL.
 */
#include "redis/redis_script.h"

#include <openssl/evp.h>

#include <memory>

namespace tolvane::resolver {
namespace {

// Each byte gives two digits, high half first: 0xa3 becomes "a3", so SHA-1 yields 40 characters
// and SHA-256 yields 64. The result is empty when OpenSSL fails.
std::string Digest(const EVP_MD* type, std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, type, nullptr) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace

RedisScript::RedisScript(std::string body)
    : body_(std::move(body)), sha1_(Digest(EVP_sha1(), body_)) {}

std::optional<RedisReply> RedisScript::Run(
    RedisClient& client, const std::vector<std::string_view>& keys,
    const std::vector<std::string_view>& arguments) const noexcept {
  try {
    // Redis needs the number of keys to tell KEYS from ARGV: two keys and one argument go out as
    // EVALSHA, hash, "2", key, key, argument.
    const auto count = std::to_string(keys.size());
    std::vector<std::string_view> command{"EVALSHA", sha1_, count};
    command.insert(command.end(), keys.begin(), keys.end());
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto reply = client.Command(command);
    // NOSCRIPT means that nothing ran, so sending the command again cannot apply the script twice.
    // EVAL takes the body where EVALSHA takes the hash; the rest stays as it is.
    if (reply && reply->type == RedisReply::Type::kError && reply->text.starts_with("NOSCRIPT")) {
      command[0] = "EVAL";
      command[1] = body_;
      reply = client.Command(command);
    }
    return reply;
  } catch (...) {
    return std::nullopt;
  }
}

std::string Sha256Hex(std::string_view bytes) {
  return Digest(EVP_sha256(), bytes);
}

std::string SharedKey(std::string_view space, std::string_view text) {
  std::string key = "tolvane:1:";
  key += space;
  key += ':';
  key += Sha256Hex(text);
  return key;
}

std::string SharedKey(std::string_view space, std::string_view scope, std::string_view text) {
  if (scope.empty()) {
    return SharedKey(space, text);
  }
  std::string scoped(space);
  scoped += ':';
  scoped += scope;
  return SharedKey(scoped, text);
}

}  // namespace tolvane::resolver
