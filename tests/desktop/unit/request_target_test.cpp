#include "runtime/request_target.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane {
namespace {

TEST(RequestTarget, AddressPartLimitsCountTheAddressAsWritten) {
  const std::string object(2047, 'o');
  const std::string user(127, 'u');
  const std::string password(127, 'p');
  struct Case {
    std::string address;
    bool fits;
  } cases[] = {
      {"http://h/" + object.substr(1), true},
      {"http://h/" + object, false},
      {"http://h" + object, true},      // no object at all: it is all host, checked elsewhere
      {"http://h/a#" + object, false},  // the fragment counts against the object
      {"http://" + user + ":" + password + "@h/", true},
      {"http://" + user + "u@h/", false},
      {"http://u:" + password + "p@h/", false},
      {"http://a@b@h/", true},              // the last "@" ends the user information
      {"http://h/@" + user + "uuu", true},  // an "@" in the object is no user information
      {"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddressPartsWithinLimits(ByteText(c.address)), c.fits) << c.address.substr(0, 40);
  }
}

TEST(RequestTarget, CutsTheFragment) {
  EXPECT_EQ(CutFragment("/a?b=1#frag#x").View(), "/a?b=1");
  EXPECT_EQ(CutFragment("/a").View(), "/a");
  EXPECT_EQ(CutFragment("#").View(), "");
}

TEST(RequestTarget, EncodesWhatARequestLineCannotCarry) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/resolve?url=http://x/a b", "/resolve?url=http://x/a%20b"},
      {"/q?\"<>\\^`{|}", "/q?%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"/\x01\t\x7F", "/%01%09%7F"},
      {"/\xC4\xE3", "/%C4%E3"},
      {"/already%20done%zz", "/already%20done%zz"},  // existing escapes stay
      {"/a-b_c.d~e!$&'()*+,;=:@/?", "/a-b_c.d~e!$&'()*+,;=:@/?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeRequestTarget(c.in).View(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tolvane
