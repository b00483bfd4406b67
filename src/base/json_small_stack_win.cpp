/*
 * Runs fn on a new Windows thread and waits for it to end, so the borrowed fn stays alive
 * throughout.
 */
#include <windows.h>

#include <system_error>

#include "base/json_small_stack.h"

namespace tolvo::base {

namespace {
DWORD WINAPI trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return 0;
}
}  // namespace

Status runOnStack(std::size_t stackBytes, const std::function<void()>& fn) {
  // The reservation flag makes stackBytes the reserved size, which limits the stack; without it
  // the number would set only the initial commit.
  HANDLE thread = CreateThread(nullptr, stackBytes, trampoline,
                               const_cast<std::function<void()>*>(&fn),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    return fail(Error::fromCode(
        std::error_code(static_cast<int>(GetLastError()), std::system_category()),
        "no se pudo crear el hilo"));
  }
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return ok();
}

}  // namespace tolvo::base
