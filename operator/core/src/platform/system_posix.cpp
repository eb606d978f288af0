// Thread names, the locale's character set and the descriptor limit on POSIX
// systems.
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "system.h"

namespace halden::platform {
namespace {

bool IsUtf8Compatible(std::string_view codeset) {
  return codeset == "UTF-8" || codeset == "utf8" || codeset == "ANSI_X3.4-1968" || codeset == "US-ASCII" ||
         codeset == "ASCII";
}

}  // namespace

void NameThisThread(const char* name) {
  char shortName[16] = {};  // the system takes at most 15 characters
  // Copying at most 15 characters leaves the last zero in place as the terminator; a longer name
  // would be refused by Linux, not shortened.
  std::strncpy(shortName, name, sizeof shortName - 1);
  ::pthread_setname_np(::pthread_self(), shortName);
}

std::optional<std::string> LocaleTextToUtf8(std::string_view text) {
  const char* codeset = ::nl_langinfo(CODESET);
  if (codeset == nullptr || IsUtf8Compatible(codeset)) return std::string(text);
  iconv_t cd = ::iconv_open("UTF-8", codeset);
  // With no converter for the character set, the text goes back unchanged instead of as a failure.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);
  // Four output bytes per input byte, plus 4 so that empty text still has a buffer: 3 bytes get
  // 16, and if 5 are written, outLeft is 11 and the resize keeps 5.
  std::string out(text.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  char* dst = out.data();
  std::size_t outLeft = out.size();
  const std::size_t rc = ::iconv(cd, &in, &inLeft, &dst, &outLeft);
  ::iconv_close(cd);
  // An invalid or cut-off sequence ends here, and the part already converted is dropped.
  if (rc == static_cast<std::size_t>(-1)) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

TFineTimer::TFineTimer() = default;
TFineTimer::~TFineTimer() = default;

// Lifts the soft limit to the hard one, which needs no privilege. The result is read back, so a
// refused raise reports the old limit.
std::size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return DescriptorLimit();
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return DescriptorLimit();
}

// Keeps descriptors 0 to 2 occupied, so that no later file or socket gets one of them and receives
// stray standard output.
void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one: those below it are open by now.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

std::size_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace halden::platform
