// tamsu-desktop: the desktop chat application.
#include "tamsu/desktop/shell/asset_table.hpp"
#include "tamsu/desktop/shell/host.hpp"

int main(int argc, char** argv) {
  namespace shell = tamsu::desktop::shell;
  return shell::run_desktop(argc, argv, shell::default_startup_hooks(), shell::web_asset_table());
}
