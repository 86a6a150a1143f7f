/*
 * Puts /dev/null on descriptor 0 when it is closed, so no later socket gets number 0.
 */
#include "autopatcher/StandardInput.h"

#include <fcntl.h>
#include <unistd.h>

namespace autopatcher {

void StandardInput::Restore()
{
    if (::fcntl(0, F_GETFD) != -1)
        return;
    const int fd = ::open("/dev/null", O_RDONLY);
    if (fd > 0) {
        ::dup2(fd, 0);
        ::close(fd);
    }
}

} // namespace autopatcher
