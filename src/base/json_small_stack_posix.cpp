/*
 * Runs fn on a new POSIX thread with the requested stack size and joins it before returning, so
 * the borrowed fn stays alive throughout.
 */
#include <pthread.h>

#include <cerrno>

#include "base/json_small_stack.h"

namespace tolvo::base {

namespace {
void* trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}
}  // namespace

Status runOnStack(std::size_t stackBytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return fail(Error::fromErrno(e, "pthread_attr"));
  int e = pthread_attr_setstacksize(&attr, stackBytes);
  pthread_t thread{};
  if (e == 0) e = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn));
  // Done before the error check so that both outcomes release the attributes.
  pthread_attr_destroy(&attr);
  if (e != 0) return fail(Error::fromErrno(e, "no se pudo crear el hilo"));
  pthread_join(thread, nullptr);
  return ok();
}

}  // namespace tolvo::base
