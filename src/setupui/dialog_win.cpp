#include "setupui/dialog.h"

#include "winshell/winshell.h"

namespace tolvo::setupui {

int MessageBox(std::string_view text, unsigned flags) {
  return winshell::MessageBox(text, flags);
}

}  // namespace tolvo::setupui
