// Must not compile cleanly: each function drops a result. The build's check expects the compiler
// to name the dropped type; a Result that silently became a plain std::expected would pass here.
#include "base/error.h"

namespace {
tolvo::base::Status save() { return tolvo::base::fail("no se pudo guardar"); }
tolvo::base::Result<int> count() { return 3; }
}  // namespace

int main() {
#if defined(DROP_STATUS)
  save();
#else
  count();
#endif
}
