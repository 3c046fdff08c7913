/*
 * Checks that the built-in settings decipher to the local resolver and that later layers override
 * earlier ones field by field.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include "cipher/cipher.h"

namespace tolvane {
namespace {

TEST(Settings, DefaultsDecipherToTheBundledResolver) {
  const ResolverSettings s = DefaultResolverSettings();
  EXPECT_EQ(DecipherHexText(s.ResolverCipherText, s.ResolverKey).View(),
            "http://127.0.0.1:8720/resolve?url=");
  // The address must not be readable in the stored text itself.
  EXPECT_EQ(s.ResolverCipherText.View().find("127.0.0.1"), std::string_view::npos);
}

TEST(Settings, LayersReplaceOnlyWhatTheyGive) {
  const ResolverSettings base = DefaultResolverSettings();
  const ResolverSettings fileKeyOnly = ApplySettingsLayer(base, {std::nullopt, ByteText("k")});
  EXPECT_EQ(fileKeyOnly.ResolverCipherText, base.ResolverCipherText);
  EXPECT_EQ(fileKeyOnly.ResolverKey, ByteText("k"));
  // The last layer wins: a missing value keeps what is below it, while an empty one replaces it.
  const ResolverSettings env = ApplySettingsLayer(fileKeyOnly, {ByteText("AA,"), ByteText("")});
  EXPECT_EQ(env.ResolverCipherText, ByteText("AA,"));
  EXPECT_EQ(env.ResolverKey, ByteText()) << "an empty value given is a value";
}

}  // namespace
}  // namespace tolvane
