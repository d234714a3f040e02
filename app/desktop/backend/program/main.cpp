// tamsu-desktop: the desktop chat application.
#include "tamsu/desktop/shell/host.hpp"

int main(int argc, char** argv) {
  return tamsu::desktop::shell::run_desktop(argc, argv, tamsu::desktop::shell::default_startup_hooks());
}
