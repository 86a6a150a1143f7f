#include "DescriptorZero.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace autopatcher {

void DescriptorZero::Occupy()
{
    if (::fcntl(0, F_GETFD) != -1 || errno != EBADF)
        return;
    // open() takes the lowest free number: 0, unless another thread just took it, which is as good.
    const int fd = ::open("/dev/null", O_RDONLY);
    if (fd > 0)
        ::close(fd);
}

} // namespace autopatcher
