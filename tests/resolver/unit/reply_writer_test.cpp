// The operator's line for a request the server failed on: one line whatever the exception says.
#include "http/reply_writer.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace tolvane::resolver {
namespace {

TEST(FailureLine, NamesTheCauseOnOneLine) {
  // Forty bytes over the limit, so the text must be cut to kMaxFailureText bytes and marked with
  // three dots.
  const std::string longText(kMaxFailureText + 40, 'x');
  struct Row {
    const char* name;
    std::string what;
    std::string said;  // after "failed: "
  };
  // Each control byte becomes its own question mark: `\r\n` gives two, a tab one.
  const Row rows[] = {
      {"plain", "std::bad_alloc", "std::bad_alloc"},
      {"line ends and controls", "one\r\ntwo\tthree\x7f\x01", "one??two?three??"},
      {"bytes past ASCII kept", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"empty", "", ""},
      {"too long", longText, std::string(kMaxFailureText, 'x') + "..."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Text already in the buffer must survive, because the line is appended; the 7 below is the
    // length of this prefix.
    std::string line = "before\n";
    AppendFailureLine(line, "192.0.2.7", "/resolve", row.what);
    ASSERT_EQ(line.rfind("before\n", 0), 0u);
    const std::string added = line.substr(7);
    EXPECT_TRUE(std::regex_match(added.substr(0, added.find(" tolvane-resolver: ")),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z")))
        << added;
    const std::string tail = " tolvane-resolver: 192.0.2.7 /resolve failed: " + row.said + "\n";
    // Guards the unsigned subtraction below, which would wrap around if the added line were
    // shorter than the tail.
    ASSERT_GE(added.size(), tail.size());
    EXPECT_EQ(added.substr(added.size() - tail.size()), tail);
    // The first line end is also the last byte, so there is exactly one.
    EXPECT_EQ(added.find('\n'), added.size() - 1);
  }
}

}  // namespace
}  // namespace tolvane::resolver
