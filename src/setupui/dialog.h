// The program's message box for code shared by both systems: the branded Win32 box on Windows,
// a GTK dialog on Linux, both taking the styles and giving the answers of winshell::box.
#pragma once

#include <string_view>

#ifdef MessageBox
#undef MessageBox
#endif

namespace tolvo::setupui {

// Titled winshell::kBrandTitle, kept above other windows. Flags: kOk, kYesNo or kYesNoCancel,
// one icon, and kDefaultSecond to make "No" the default. Gives kAnswerOk, kAnswerYes, kAnswerNo
// or kAnswerCancel; a box closed without an answer gives kAnswerCancel for a three-way
// question, kAnswerNo for a yes/no one and kAnswerOk otherwise. On Linux
// without a display the text goes to the standard error and the answer is that of closing.
int MessageBox(std::string_view text, unsigned flags);

}  // namespace tolvo::setupui
