#include "base/error.h"

#include <cerrno>

#include "base/os.h"

namespace norvan {

Error ErrnoError(std::string_view op, int errnum) {
  // Lower-case like the system error texts the rest of our messages quote.
  std::string lowered = SystemErrorText(errnum);
  if (!lowered.empty() && lowered[0] >= 'A' && lowered[0] <= 'Z') lowered[0] = char(lowered[0] - 'A' + 'a');
  ErrorKind kind = errnum == ENOENT ? ErrorKind::NotFound : ErrorKind::Other;
  if (op.empty()) return Error(std::move(lowered), kind);
  return Error(fmt::format("{}: {}", op, lowered), kind);
}

}  // namespace norvan
