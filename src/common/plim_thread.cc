#include "common/plim_thread.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace plim {

AltSignalStack::AltSignalStack() {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  mapping_size_ = kSize + page;
  void* mapping = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  mapping_ = mapping;
  mprotect(mapping_, page, PROT_NONE);  // the stack grows down into this page and faults there
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping_) + page;
  stack.ss_size = kSize;
  stack.ss_flags = 0;
  installed_ = sigaltstack(&stack, nullptr) == 0;
  if (!installed_) {
    munmap(mapping_, mapping_size_);
    mapping_ = nullptr;
  }
}

AltSignalStack::~AltSignalStack() {
  if (!installed_) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(mapping_, mapping_size_);
}

}  // namespace plim
