/*
 * Closes the owned descriptor once and leaves -1 so later calls do nothing.
 */
#include "net/VSocket.h"

#include <unistd.h>

void VSocket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}
