#include "cipher/cipher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tolvane {
namespace {

// Known answers from an independent transcription of the routine. The RC4 line shows why a
// textbook implementation must not stand in for it: same key, same text, other bytes.
TEST(Cipher, KnownAnswers) {
  EXPECT_EQ(EncipherToHexText("Plaintext", "Key").View(), "FD,FE,46,D1,E7,B2,01,00,2E,");
  EXPECT_EQ(DecipherHexText("FD,FE,46,D1,E7,B2,01,00,2E,", "Key").View(), "Plaintext");
  EXPECT_EQ(EncipherToHexText("abc", "").View(), "70,E9,09,");  // empty key: K is all 0
  const ByteText rc4 = "BB,F3,16,E8,D9,40,AF,0A,D3,";           // RC4("Key", "Plaintext")
  EXPECT_NE(DecipherHexText(rc4, "Key").View(), "Plaintext");
}

TEST(Cipher, CommasCaseAndEmptyInput) {
  const ByteText plain = "Plaintext";
  EXPECT_EQ(DecipherHexText("FDFE46D1E7B201002E", "Key"), plain);
  EXPECT_EQ(DecipherHexText("fd,fe,46,d1,e7,b2,01,00,2e", "Key"), plain);
  EXPECT_EQ(DecipherHexText(",F,D,FE46,,D1E7B2,01002E,,", "Key"), plain);
  EXPECT_EQ(DecipherHexText("", "Key"), ByteText());
  EXPECT_EQ(DecipherHexText(",,,,", "Key"), ByteText());
}

TEST(Cipher, HexDigitsValue) {
  struct Case {
    const char* digits;
    std::int32_t want;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"F", 15},
      {"ff", 255},
      {"7fffffff", INT32_MAX},
      {"G", -2},
      {"G0", -32},
      {"0G", -2},
      {"GG", -34},
      {"\xB0"
       "a",
       -34},
      {"100000000", INT32_MIN},  // past 32 bits the value is the integer indefinite
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexDigitsValue(c.digits), c.want) << c.digits;
  }
}

TEST(Cipher, NonHexPiecesAndTheZeroByteCut) {
  // "G0" is 0xE0 and a lone trailing "G" 0xFE before the keystream is applied: enciphering
  // the resulting plain bytes must give those cipher bytes back.
  const ByteText withG = DecipherHexText("41,G0,G", "k");
  const ByteText same = DecipherHexText("41,E0,FE", "k");
  EXPECT_EQ(withG, same);
  EXPECT_EQ(TextLength(withG), 3);
  // A lone last digit gives that digit's value.
  EXPECT_EQ(DecipherHexText("41,E0,F", "k"), DecipherHexText("41,E0,0F", "k"));

  // A cipher byte that deciphers to 0 ends the result, whatever follows. Enciphering 0x01 at
  // the third place and flipping that bit back gives the keystream byte itself there.
  std::string cipher(EncipherToHexText("ab\x01"
                                       "def",
                                       "key")
                         .View());
  cipher[7] = "0123456789ABCDEF"[HexDigitsValue(ByteText(cipher.substr(7, 1))) ^ 0x01];
  EXPECT_EQ(DecipherHexText(ByteText(cipher), "key").View(), "ab");
}

TEST(Cipher, KeysRepeatAndOnlyTheFirst256BytesCount) {
  const ByteText plain = "http://127.0.0.1:8720/resolve?url=";
  // A short key repeats from its first byte: "abc" and "abcabc" schedule the same tables.
  EXPECT_EQ(EncipherToHexText(plain, "abc"), EncipherToHexText(plain, "abcabc"));
  std::string k256(256, 'x');
  k256[255] = 'y';
  EXPECT_EQ(EncipherToHexText(plain, ByteText(k256 + "anything")),
            EncipherToHexText(plain, ByteText(k256)));
  EXPECT_NE(EncipherToHexText(plain, ByteText(k256)),
            EncipherToHexText(plain, ByteText(std::string(256, 'x'))));
}

TEST(Cipher, RoundTripsAnyTextWithoutZeroForAnyKey) {
  std::mt19937 rng(20261222);
  std::uniform_int_distribution<int> byte(1, 255);
  std::uniform_int_distribution<int> length(0, 300);
  for (int round = 0; round < 300; ++round) {
    std::string plain(static_cast<std::size_t>(length(rng)), ' ');
    std::string key(static_cast<std::size_t>(length(rng)), ' ');
    for (auto& ch : plain)
      ch = static_cast<char>(byte(rng));
    for (auto& ch : key)
      ch = static_cast<char>(byte(rng));
    const ByteText cipher = EncipherToHexText(ByteText(plain), ByteText(key));
    ASSERT_EQ(TextLength(cipher), static_cast<std::int32_t>(plain.size() * 3));
    ASSERT_EQ(DecipherHexText(cipher, ByteText(key)).View(), plain) << "round " << round;
  }
}

TEST(Cipher, DecipheringIsItsOwnInverseOnHexForms) {
  // Deciphering the hex form of a decipherment gives back the text first deciphered.
  const ByteText first = DecipherHexText("68,74,74,70,3A,2F,2F", "Tv3kQ9zM");
  std::string hex;
  for (char ch : first.View()) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(ch));
    hex += two;
  }
  EXPECT_EQ(DecipherHexText(ByteText(hex), "Tv3kQ9zM").View(), "http://");
}

}  // namespace
}  // namespace tolvane
