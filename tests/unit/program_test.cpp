/*
 * Checks that the exit routine empties the two texts of the state, and that a fatal error message
 * contains only the parts it was given.
 */
#include "app/program.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(Program, ExitRoutineReleasesTheTexts) {
  ProgramState state{3, "http://a", "<html>"};
  OnProgramExit(state);
  EXPECT_EQ(state.RequestUrl, ByteText());
  EXPECT_EQ(state.PageText, ByteText());
  EXPECT_EQ(state.CountdownRemaining, 3);
}

TEST(Program, FatalErrorText) {
  const std::string head = "\xD4\xCB\xD0\xD0\xCA\xB1\xB3\xF6\xB4\xED!\r\n\r\n";
  const std::string code = "\xB4\xED\xCE\xF3\xB4\xFA\xC2\xEB\xA3\xBA";
  const std::string info = "\xB4\xED\xCE\xF3\xD0\xC5\xCF\xA2\xA3\xBA";
  // Code 0 and an empty message each leave out their own part, label included, so both together
  // give the headline alone.
  EXPECT_EQ(FatalErrorText(0, {}).View(), head);
  EXPECT_EQ(FatalErrorText(0, MessageWindowNotLoaded()).View(),
            head + info + std::string(MessageWindowNotLoaded().View()) + "\r\n");
  EXPECT_EQ(FatalErrorText(-7, "m").View(), head + code + "-7\r\n\r\n" + info + "m\r\n");
  EXPECT_EQ(MessageOutOfMemory(4096).View(),
            "\xB7\xD6\xC5\xE4 4096 \xD7\xD6\xBD\xDA\xC4\xDA\xB4\xE6\xCA\xA7\xB0\xDC!");
}

}  // namespace
}  // namespace tolvane
